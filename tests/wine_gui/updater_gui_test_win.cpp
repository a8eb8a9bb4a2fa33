// The real velmora-updater.exe, started in a prepared game folder and driven
// from outside like a player would: its dialog as the resource template
// lays it out, in the middle of the screen and aware of the screen's DPI, a
// full update, a long one through which the window keeps answering, the
// refusal while the game runs and the refusal of a second copy;
// velmora-patch.exe update beside it; a format-2 package, refused for a
// file that is not at its old version and then applied; and the papers of
// both programs (version resource, manifest).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/updater_template.h"
#include "demo/demo_game.h"
#include "game_folder.h"
#include "install/packed_version.h"
#include "patch/delta_match.h"
#include "patch/package2_writer.h"
#include "patch/package_writer.h"
#include "patch/signature.h"
#include "program_papers.h"
#include "resource.h"
#include "support/test_web.h"
#include "win_driver.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const std::string kAppName = "velmora-updater";
const std::string kReminder = "请确认游戏不在运行!";
const std::string kSucceeded = "更新成功!";
const std::string kGameRuns = "请退出正在运行的游戏才可以正确更新。";
const std::string kSecondCopy = "更新程序正在运行，同时只能运行一个更新程序。";
// The demo packages and one behind a gap (GameFolder::AddPackages).
const std::string kGapAfter127 =
    "没有发现patch1.2.8.vlmr，patch1.2.9.vlmr没有安装。\n请先下载缺少的补丁，再更新一次。";

fs::path Updater() { return ProgramFolder() / L"velmora-updater.exe"; }
// The same program built with the test publisher's key.
fs::path KeyedUpdater() { return ProgramFolder() / L"keyed" / L"velmora-updater.exe"; }
fs::path Tool() { return ProgramFolder() / L"velmora-patch.exe"; }
// The keyed updater with a feed address, for a test's server: taken from
// VELMORA_TEST_FEED_URL.
fs::path FeedUpdater() { return ProgramFolder() / L"feed" / L"velmora-updater.exe"; }

HWND Item(HWND dialog, int id) { return GetDlgItem(dialog, id); }

bool IsChecked(HWND button) {
  DWORD_PTR state = 0;
  SendMessageTimeoutW(button, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 10000, &state);
  return state == BST_CHECKED;
}

// One message box, checked and closed.
void ExpectFrameworkBox(DWORD processId, HWND dialog, const std::string& text) {
  auto box = WaitForMessageBox(processId, dialog);
  ASSERT_TRUE(box) << "no message box with " << text;
  EXPECT_EQ(box->text, text);
  EXPECT_EQ(box->caption, kAppName);
  EXPECT_EQ(box->owner, dialog);
  ASSERT_TRUE(CloseMessageBox(box->window));
}

// What a click on the dialog does to the order of the windows: it comes to
// the top. A box owned by it stays above it (and the dialog is disabled
// meanwhile); a box without an owner would go behind it, and the greyed
// window would look hung.
bool StaysAboveTheRaisedDialog(HWND box, HWND dialog) {
  SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  for (HWND below = GetWindow(box, GW_HWNDNEXT); below != nullptr;
       below = GetWindow(below, GW_HWNDNEXT)) {
    if (below == dialog) return true;
  }
  return false;
}

// Closes the dialog with its Exit button; the program must end with it.
void ExitUpdater(Process& updater, HWND dialog) {
  Click(Item(dialog, IDCANCEL));
  auto status = updater.WaitForExit();
  ASSERT_TRUE(status) << "the updater did not end after Exit";
  EXPECT_EQ(*status, 0u);
}

// A resource of the updater program, read as data.
class ProgramResources {
 public:
  explicit ProgramResources(const fs::path& program = Updater())
      : m_module(LoadLibraryExW(program.c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ProgramResources() {
    if (m_module) FreeLibrary(m_module);
  }
  ProgramResources(const ProgramResources&) = delete;
  ProgramResources& operator=(const ProgramResources&) = delete;

  std::vector<std::uint8_t> Get(int id, LPCWSTR type) const {
    if (!m_module) return {};
    HRSRC found = FindResourceW(m_module, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    const auto* bytes =
        static_cast<const std::uint8_t*>(LockResource(LoadResource(m_module, found)));
    return std::vector<std::uint8_t>(bytes, bytes + SizeofResource(m_module, found));
  }

 private:
  HMODULE m_module;
};

// The parts of an extended dialog template (DLGTEMPLATEEX with its items).
struct TemplateItem {
  DWORD exStyle, style;
  int x, y, cx, cy, id;
  int classOrdinal;  // 0x80 button, 0x81 edit, 0x82 static
  std::string text;
};
struct ParsedTemplate {
  DWORD exStyle, style;
  int x, y, cx, cy;
  std::string caption, face;
  int pointSize, weight, italic, charset;
  std::vector<TemplateItem> items;
};

class TemplateReader {
 public:
  explicit TemplateReader(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::uint32_t Dword() { return Word() | (static_cast<std::uint32_t>(Word()) << 16); }
  int Short() { return static_cast<std::int16_t>(Word()); }
  std::uint8_t Byte() { return m_at < m_bytes.size() ? m_bytes[m_at++] : 0; }
  std::string String() {
    std::wstring text;
    while (std::uint16_t c = Word()) text.push_back(static_cast<wchar_t>(c));
    return Narrow(text);
  }
  // An ordinal, or a string (then 0 and the text).
  int StringOrOrdinal(std::string* text) {
    std::size_t at = m_at;
    if (Word() == 0xFFFF) return Word();
    m_at = at;
    *text = String();
    return 0;
  }
  void AlignDword() { m_at = (m_at + 3) & ~std::size_t{3}; }
  bool AtEnd() const { return m_at >= m_bytes.size(); }

 private:
  const std::vector<std::uint8_t>& m_bytes;
  std::size_t m_at = 0;
};

ParsedTemplate ParseTemplate(const std::vector<std::uint8_t>& bytes) {
  TemplateReader in(bytes);
  ParsedTemplate t{};
  EXPECT_EQ(in.Word(), 1);       // version
  EXPECT_EQ(in.Word(), 0xFFFF);  // extended template
  EXPECT_EQ(in.Dword(), 0u);     // no help id
  t.exStyle = in.Dword();
  t.style = in.Dword();
  int count = in.Word();
  t.x = in.Short(), t.y = in.Short(), t.cx = in.Short(), t.cy = in.Short();
  std::string menu, windowClass;
  EXPECT_EQ(in.StringOrOrdinal(&menu), 0);
  EXPECT_EQ(menu, "") << "no menu";
  EXPECT_EQ(in.StringOrOrdinal(&windowClass), 0);
  EXPECT_EQ(windowClass, "") << "no window class of its own";
  t.caption = in.String();
  t.pointSize = in.Word();
  t.weight = in.Word();
  t.italic = in.Byte();
  t.charset = in.Byte();
  t.face = in.String();
  for (int i = 0; i < count; ++i) {
    in.AlignDword();
    TemplateItem item{};
    EXPECT_EQ(in.Dword(), 0u);  // no help id
    item.exStyle = in.Dword();
    item.style = in.Dword();
    item.x = in.Short(), item.y = in.Short(), item.cx = in.Short(), item.cy = in.Short();
    item.id = static_cast<int>(static_cast<std::int32_t>(in.Dword()));
    // A predefined class is stored by ordinal or by its name.
    std::string className;
    item.classOrdinal = in.StringOrOrdinal(&className);
    for (auto [name, ordinal] : {std::pair{"BUTTON", 0x80}, {"EDIT", 0x81}, {"STATIC", 0x82}})
      if (item.classOrdinal == 0 && _stricmp(className.c_str(), name) == 0)
        item.classOrdinal = ordinal;
    if (in.StringOrOrdinal(&item.text) != 0) ADD_FAILURE() << "a control text by ordinal";
    std::uint16_t extra = in.Word();
    for (std::uint16_t b = 0; b < extra; ++b) in.Byte();
    t.items.push_back(item);
  }
  return t;
}

// Class ordinal and window style (beyond WS_CHILD | WS_VISIBLE) of a control
// as the table describes it.
std::pair<int, DWORD> ExpectedClassAndStyle(const ui::ControlTemplate& control) {
  int ordinal = 0;
  DWORD style = WS_CHILD | WS_VISIBLE;
  switch (control.kind) {
    case ui::ControlKind::kDefPushButton:
      ordinal = 0x80, style |= BS_DEFPUSHBUTTON;
      break;
    case ui::ControlKind::kPushButton:
      ordinal = 0x80, style |= BS_PUSHBUTTON;
      break;
    case ui::ControlKind::kAutoRadio:
      ordinal = 0x80, style |= BS_AUTORADIOBUTTON;
      break;
    case ui::ControlKind::kEdit:
      ordinal = 0x81, style |= ES_LEFT;
      break;
    case ui::ControlKind::kLabel:
      ordinal = 0x82, style |= SS_LEFT;
      break;
  }
  if (control.styles & ui::kStyleGroup) style |= WS_GROUP;
  if (control.styles & ui::kStyleTabStop) style |= WS_TABSTOP;
  if (control.styles & ui::kStyleDisabled) style |= WS_DISABLED;
  if (control.styles & ui::kStyleReadOnly) style |= ES_READONLY;
  if (control.styles & ui::kStyleAutoHScroll) style |= ES_AUTOHSCROLL;
  if (control.styles & ui::kStyleBorder) style |= WS_BORDER;
  return {ordinal, style};
}

void ExpectResourceIs(const ui::DialogTemplate& expected) {
  ProgramResources resources;
  std::vector<std::uint8_t> bytes = resources.Get(expected.id, RT_DIALOG);
  ASSERT_FALSE(bytes.empty());
  ParsedTemplate t = ParseTemplate(bytes);
  EXPECT_EQ(t.style, static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                        DS_MODALFRAME | DS_SETFONT));
  EXPECT_EQ(t.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
  EXPECT_EQ(t.x, expected.x);
  EXPECT_EQ(t.y, expected.y);
  EXPECT_EQ(t.cx, expected.width);
  EXPECT_EQ(t.cy, expected.height);
  EXPECT_EQ(t.caption, expected.caption);
  EXPECT_EQ(t.face, expected.fontFace);
  EXPECT_EQ(t.pointSize, expected.fontPointSize);
  EXPECT_EQ(t.weight, FW_NORMAL);
  EXPECT_EQ(t.italic, 0);
  EXPECT_EQ(t.charset, DEFAULT_CHARSET);
  ASSERT_EQ(t.items.size(), expected.controls.size());
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    const TemplateItem& item = t.items[i];
    const ui::ControlTemplate& control = expected.controls[i];
    SCOPED_TRACE("control " + std::to_string(i + 1) + ": " + control.text);
    auto [ordinal, style] = ExpectedClassAndStyle(control);
    EXPECT_EQ(item.id, control.id);
    EXPECT_EQ(item.classOrdinal, ordinal);
    EXPECT_EQ(item.style, style) << std::hex << item.style << " " << style;
    EXPECT_EQ(item.exStyle, 0u);
    EXPECT_EQ(item.text, control.text);
    EXPECT_EQ(item.x, control.x);
    EXPECT_EQ(item.y, control.y);
    EXPECT_EQ(item.cx, control.width);
    EXPECT_EQ(item.cy, control.height);
  }
}

// Both windows: the one every build shows, and the one with 修复 of a build
// that can repair.
TEST(UpdaterResources, DialogTemplateIsTheWindowOfTheUpdater) {
  for (const ui::DialogTemplate* dialogTemplate :
       {&UpdaterDialogTemplate(), &UpdaterRepairDialogTemplate()}) {
    SCOPED_TRACE("dialog " + std::to_string(dialogTemplate->id));
    ExpectResourceIs(*dialogTemplate);
  }
}

TEST(UpdaterResources, IconHasTwoSixteenColourImages) {
  ProgramResources resources;
  std::vector<std::uint8_t> group = resources.Get(IDR_MAINFRAME, RT_GROUP_ICON);
  ASSERT_GE(group.size(), 6u);
  TemplateReader in(group);
  EXPECT_EQ(in.Word(), 0);
  EXPECT_EQ(in.Word(), 1);  // icon
  ASSERT_EQ(in.Word(), 2);
  std::vector<int> sizes;
  for (int i = 0; i < 2; ++i) {
    int width = in.Byte(), height = in.Byte(), colours = in.Byte();
    in.Byte();
    in.Word();  // planes
    int bits = in.Word();
    in.Dword();
    int id = in.Word();
    EXPECT_EQ(width, height);
    EXPECT_EQ(colours, 16);
    EXPECT_EQ(bits, 4);
    EXPECT_FALSE(resources.Get(id, RT_ICON).empty());
    sizes.push_back(width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{32, 16}));
}

TEST(UpdaterResources, ManifestRunsAsTheInvokingUser) {
  ProgramResources resources;
  std::vector<std::uint8_t> manifest = resources.Get(1, RT_MANIFEST);
  std::string text(manifest.begin(), manifest.end());
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(text.find("Microsoft.Windows.Common-Controls"), std::string::npos);
}

// Both programs declare that they draw themselves at the screen's
// resolution, and run as the user who starts them.
TEST(UpdaterResources, ManifestsOfBothProgramsAreDpiAware) {
  for (const fs::path& program : {Updater(), Tool()}) {
    SCOPED_TRACE(program.string());
    ProgramResources resources(program);
    std::vector<std::uint8_t> manifest = resources.Get(1, RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    std::string text(manifest.begin(), manifest.end());
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(text.find(">PerMonitorV2, system</dpiAwareness>"), std::string::npos);
    EXPECT_NE(text.find(">true</dpiAware>"), std::string::npos);
    EXPECT_NE(text.find(std::string("version=\"") + kProjectVersion), std::string::npos);
  }
}

// One text of a version resource's Chinese (UTF-16) string table.
std::string VersionString(const std::vector<std::uint8_t>& info, const wchar_t* name) {
  const std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || value == nullptr)
    return "(missing)";
  return Narrow(std::wstring(static_cast<const wchar_t*>(value), length > 0 ? length - 1 : 0));
}

// What Explorer's Properties show of both programs: the project's version,
// a description each and the publisher's names set at build time.
TEST(UpdaterResources, BothProgramsCarryAVersionResource) {
  struct Case {
    fs::path program;
    const char* name;
    const char* description;
  };
  const Case cases[] = {{Updater(), "velmora-updater", "Velmora 更新程序"},
                        {Tool(), "velmora-patch", "Velmora 补丁工具"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(c.program.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(c.program.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD ms = (kVersionParts[0] << 16) | kVersionParts[1];
    const DWORD ls = (kVersionParts[2] << 16) | kVersionParts[3];
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct {
      WORD language;
      WORD codePage;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation->language, 0x0804);
    EXPECT_EQ(translation->codePage, 1200);

    EXPECT_EQ(VersionString(info, L"FileVersion"), kProjectVersion);
    EXPECT_EQ(VersionString(info, L"ProductVersion"), kProjectVersion);
    EXPECT_EQ(VersionString(info, L"FileDescription"), c.description);
    EXPECT_EQ(VersionString(info, L"InternalName"), c.name);
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), std::string(c.name) + ".exe");
    EXPECT_EQ(VersionString(info, L"ProductName"), kProductName);
    EXPECT_EQ(VersionString(info, L"CompanyName"), kCompanyName);
    EXPECT_EQ(VersionString(info, L"LegalCopyright"), kCopyright);
  }
}

TEST(UpdaterWindow, ShowsTheTemplateAndTheInstalledVersion) {
  GameFolder game("1.2.5");
  Process updater(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog) << "no dialog";

  // Dialog units to pixels as the system converts them for this template:
  // with a hidden dialog of this process built from the same resource.
  ProgramResources resources;
  std::vector<std::uint8_t> bytes = resources.Get(IDD_UPDATER_DIALOG, RT_DIALOG);
  ASSERT_GE(bytes.size(), 16u);
  DWORD style = 0;
  std::memcpy(&style, bytes.data() + 12, 4);  // after version, signature, help id, ex style
  style &= ~static_cast<DWORD>(WS_VISIBLE);
  std::memcpy(bytes.data() + 12, &style, 4);
  HWND measure = CreateDialogIndirectParamW(
      GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(bytes.data()), nullptr,
      [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
  ASSERT_TRUE(measure);
  // The system converts a control's position and its size each on its own
  // (not its two corners), so the right and bottom edges round that way.
  auto toPixels = [&](int x, int y, int w, int h) {
    RECT rect{x, y, w, h};
    MapDialogRect(measure, &rect);
    return RECT{rect.left, rect.top, rect.left + rect.right, rect.top + rect.bottom};
  };

  const ui::DialogTemplate& expected = UpdaterDialogTemplate();
  EXPECT_EQ(WindowText(dialog), expected.caption);
  RECT client{};
  GetClientRect(dialog, &client);
  RECT size = toPixels(0, 0, expected.width, expected.height);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);

  // The controls in template order, which is the order of the children.
  HWND child = GetWindow(dialog, GW_CHILD);
  for (const ui::ControlTemplate& control : expected.controls) {
    SCOPED_TRACE("control " + std::to_string(control.id) + ": " + control.text);
    ASSERT_TRUE(child);
    EXPECT_EQ(static_cast<short>(GetDlgCtrlID(child)), control.id);
    const wchar_t* className = control.kind == ui::ControlKind::kLabel  ? L"Static"
                               : control.kind == ui::ControlKind::kEdit ? L"Edit"
                                                                        : L"Button";
    EXPECT_EQ(_wcsicmp(ClassName(child).c_str(), className), 0);
    DWORD actual = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
    // A radio button takes the tab stop when it is checked; the template's
    // own styles are checked above.
    if (control.kind != ui::ControlKind::kAutoRadio) {
      EXPECT_EQ((actual & WS_TABSTOP) != 0, (control.styles & ui::kStyleTabStop) != 0);
    }
    EXPECT_EQ((actual & WS_GROUP) != 0, (control.styles & ui::kStyleGroup) != 0);
    EXPECT_EQ((actual & WS_DISABLED) != 0, (control.styles & ui::kStyleDisabled) != 0);

    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    RECT want = toPixels(control.x, control.y, control.width, control.height);
    EXPECT_EQ(rect.left, want.left);
    EXPECT_EQ(rect.top, want.top);
    EXPECT_EQ(rect.right, want.right);
    EXPECT_EQ(rect.bottom, want.bottom);

    // Texts that the dialog does not replace at its start.
    if (control.id != IDC_GAME_DIR && control.id != IDC_PATCH_INFO && control.id != IDC_GAME_INFO) {
      EXPECT_EQ(WindowText(child), control.text);
    }
    child = GetWindow(child, GW_HWNDNEXT);
  }
  EXPECT_FALSE(child) << "more controls than the template has";
  DestroyWindow(measure);

  // The starting state: the current directory and its version.
  EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_DIR)), Narrow(game.Path().wstring()));
  EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_INFO)), "你当前版本是 1.2.5");
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "");
  EXPECT_TRUE(IsChecked(Item(dialog, IDC_MODE_PATCHED)));
  EXPECT_FALSE(IsChecked(Item(dialog, IDC_MODE_ORIGINAL)));
  EXPECT_FALSE(IsWindowEnabled(Item(dialog, IDC_MODE_ORIGINAL)));
  EXPECT_TRUE(IsWindowEnabled(Item(dialog, IDOK)));
  GUITHREADINFO gui{};
  gui.cbSize = sizeof(gui);
  DWORD thread = GetWindowThreadProcessId(dialog, nullptr);
  EXPECT_TRUE(WaitUntil([&] {
    return GetGUIThreadInfo(thread, &gui) && gui.hwndFocus == Item(dialog, IDOK);
  })) << "the Update button lacks the focus";
  ExitUpdater(updater, dialog);
}

// Wine draws the caption buttons (the close box's "×") with the Marlett
// font; without it they show as letters. The font must be a real Marlett,
// not a stand-in the font mapper picked.
TEST(UpdaterWindow, CaptionButtonsHaveTheirFont) {
  HDC dc = GetDC(nullptr);
  ASSERT_TRUE(dc);
  LOGFONTW wanted{};
  wanted.lfCharSet = SYMBOL_CHARSET;
  wcscpy(wanted.lfFaceName, L"Marlett");
  bool found = false;
  EnumFontFamiliesExW(
      dc, &wanted,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
        *reinterpret_cast<bool*>(found) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  HFONT font = CreateFontIndirectW(&wanted);
  HGDIOBJ old = SelectObject(dc, font);
  wchar_t face[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, face);
  SelectObject(dc, old);
  DeleteObject(font);
  ReleaseDC(nullptr, dc);
  EXPECT_TRUE(found) << "no Marlett font (Debian: fonts-wine)";
  EXPECT_EQ(std::wstring(face), L"Marlett");
}

// The template places the dialog at 0, 0: it opens in the middle of the
// screen's work area, also after the start-up has shown a box.
TEST(UpdaterWindow, OpensInTheMiddleOfTheScreen) {
  for (const char* installed : {"1.2.5", ""}) {
    SCOPED_TRACE(installed);
    GameFolder game(installed);
    Process updater(Updater(), L"", game.Path());
    if (*installed == '\0') {
      auto box = WaitForMessageBox(updater.Id(), nullptr);
      ASSERT_TRUE(box) << "no box for the missing version";
      ASSERT_TRUE(CloseMessageBox(box->window));
    }
    HWND dialog = WaitForMainDialog(updater.Id());
    ASSERT_TRUE(dialog);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(dialog, &rect));
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(dialog, MONITOR_DEFAULTTOPRIMARY), &monitor));
    const RECT& area = monitor.rcWork;
    EXPECT_NEAR((rect.left + rect.right) / 2.0, (area.left + area.right) / 2.0, 1.0);
    EXPECT_NEAR((rect.top + rect.bottom) / 2.0, (area.top + area.bottom) / 2.0, 1.0);
    EXPECT_GE(rect.left, area.left);
    EXPECT_GE(rect.top, area.top);
    ExitUpdater(updater, dialog);
  }
}

// The running dialog is drawn at the screen's resolution: the system sees
// it as aware of each screen's DPI, as the manifest asks. (Seen from
// another process, Wine tells the awareness without its version.)
TEST(UpdaterWindow, IsAwareOfEachScreensDpi) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using GetContext = void*(WINAPI*)(HWND);
  using GetAwareness = int(WINAPI*)(void*);
  // Through a plain pointer: a system entry point has its own signature.
  auto getContext = reinterpret_cast<GetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetWindowDpiAwarenessContext")));
  auto awarenessOf = reinterpret_cast<GetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  if (!getContext || !awarenessOf) GTEST_SKIP() << "this system has no DPI awareness contexts";
  GameFolder game("1.2.5");
  Process updater(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog);
  const int kPerMonitorAware = 2;  // DPI_AWARENESS_PER_MONITOR_AWARE
  EXPECT_EQ(awarenessOf(getContext(dialog)), kPerMonitorAware);
  ExitUpdater(updater, dialog);
}

TEST(UpdaterWindow, UpdatesThroughConsecutivePackages) {
  // A folder name outside any code page but the Chinese one.
  GameFolder game("1.2.5", L"Velmora 游戏");
  game.AddPackages();
  Process updater(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog);

  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);
  auto box = WaitForMessageBox(updater.Id(), dialog);
  ASSERT_TRUE(box);
  // The package behind the gap is named: the update ended short of it.
  EXPECT_EQ(box->text, kGapAfter127);
  EXPECT_EQ(box->owner, dialog);
  // While the last box is open, the window already shows the outcome, and
  // the version line what the settings file says now.
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "成功更新到 1.2.7");
  EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_INFO)), "你当前版本是 1.2.7");
  ASSERT_TRUE(CloseMessageBox(box->window));
  // Once the missing package is there, the update can go on from 1.2.7.
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(Item(dialog, IDOK)) != FALSE; }));
  game.ExpectUpdatedTo127();
  fs::remove(game.Path() / L"var" / L"kiv" / L"patch1.2.9.vlmr");
  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, "没有发现patch1.2.8.vlmr");

  // The close box ends the program too.
  PostMessageW(dialog, WM_CLOSE, 0, 0);
  auto status = updater.WaitForExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0u);
}

void WriteWhole(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path.string();
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A format-2 package in the same window: a delta of the installed read-me,
// a whole new file and the settings file. While the read-me is not the
// version the delta starts from, the applier's own box says so on its two
// lines and nothing is written; once it is, the package applies.
TEST(UpdaterWindow, AppliesADeltaPackageOnlyToTheOldVersion) {
  GameFolder game("1.2.5");
  const fs::path readme = game.Path() / L"readme.txt";
  const std::string oldReadme = ReadWhole(readme);
  const std::string newReadme = oldReadme + "1.2.6 a delta package\n";
  const std::string settings = "[Setting]\r\nVersion=1.2.6\r\n";
  const ByteVector package = Package2Writer(PackedVersion::FromParts(1, 2, 6))
                                 .Delta("readme.txt", AsBytes(oldReadme), AsBytes(newReadme),
                                        package::MatchDelta(AsBytes(oldReadme), AsBytes(newReadme)))
                                 .File("data/notes.txt", AsBytes("notes of 1.2.6"))
                                 .File("var/kiv/update.ini", AsBytes(settings))
                                 .Build();
  WriteWhole(game.Path() / L"var" / L"kiv" / L"patch1.2.6.vlmr",
             std::string(package.begin(), package.end()));
  WriteWhole(readme, "changed by the player\n");
  const auto before = game.Snapshot();

  Process updater(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog);
  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);
  auto refusal = WaitForMessageBox(updater.Id(), dialog);
  ASSERT_TRUE(refusal);
  const std::string tail = "readme.txt]不是更新前的版本!\n请先修复游戏文件。";
  EXPECT_TRUE(refusal->text.starts_with("文件[")) << refusal->text;
  EXPECT_TRUE(refusal->text.ends_with(tail)) << refusal->text;
  // The applier's box is owned by the dialog, as every box is.
  EXPECT_EQ(refusal->owner, dialog);
  ASSERT_TRUE(CloseMessageBox(refusal->window));
  ExpectFrameworkBox(updater.Id(), dialog, "更新失败!");
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "更新patch1.2.6.vlmr失败!");
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(Item(dialog, IDOK)) != FALSE; }));
  EXPECT_EQ(game.Snapshot(), before);

  WriteWhole(readme, oldReadme);
  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);
  ExpectFrameworkBox(updater.Id(), dialog, kSucceeded);
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "成功更新到 1.2.6");
  EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_INFO)), "你当前版本是 1.2.6");
  EXPECT_EQ(ReadWhole(readme), newReadme);
  EXPECT_EQ(ReadWhole(game.Path() / L"data" / L"notes.txt"), "notes of 1.2.6");
  EXPECT_EQ(ReadWhole(game.Path() / L"var" / L"kiv" / L"update.ini"), settings);
  ExitUpdater(updater, dialog);
}

// A package whose work takes well over the five seconds after which the
// system calls a window that fetches no messages hung: a MODI section of
// many one-byte writes, which no decoder reports on. The window answers
// throughout, Exit and the close box do nothing meanwhile, a second
// copy's refusal comes and goes beside it, and the update completes.
TEST(UpdaterWindow, AnswersThroughALongUpdateAndExitWaitsForIt) {
  constexpr std::uint32_t kWrites = 3000000;
  GameFolder game("1.2.5");
  const fs::path big = game.Path() / L"big.dat";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(2 * kWrites, '\0');
  }
  {
    const std::vector<Chunk> writes(kWrites, Chunk{1, Bytes("Z")});
    const ByteVector package =
        PackageWriter(PackedVersion::FromParts(1, 2, 6))
            .Lzo1x()
            .Modify("big.dat", 2 * kWrites, writes)
            .Add("data/after.txt", Bytes("written last"))
            .Add("var/kiv/update.ini", Bytes("[Setting]\r\nVersion=1.2.6\r\n"))
            .Build();
    std::ofstream out(game.Path() / L"var" / L"kiv" / L"patch1.2.6.vlmr", std::ios::binary);
    out.write(reinterpret_cast<const char*>(package.data()),
              static_cast<std::streamsize>(package.size()));
  }
  Process updater(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog);
  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);

  const auto start = std::chrono::steady_clock::now();
  bool tried = false;
  int polls = 0;
  std::optional<MessageBoxSeen> outcome;
  while (!outcome) {
    ++polls;
    EXPECT_FALSE(IsHungAppWindow(dialog)) << "poll " << polls;
    DWORD_PTR ignored = 0;
    EXPECT_NE(SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored), 0)
        << "poll " << polls;
    if (!tried) {
      tried = true;
      EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)).rfind("正在更新 patch1.2.6.vlmr", 0), 0u);
      EXPECT_FALSE(IsWindowEnabled(Item(dialog, IDCANCEL)));
      EXPECT_FALSE(IsWindowEnabled(Item(dialog, IDC_BROWSE)));
      EXPECT_FALSE(IsWindowEnabled(Item(dialog, IDC_MODE_PATCHED)));
      // Exit, Esc and the close box, as a player would try them.
      Click(Item(dialog, IDCANCEL));
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      PostMessageW(dialog, WM_CLOSE, 0, 0);
      // A second copy is refused; its box closes over a live window.
      Process second(Updater(), L"", game.Path());
      auto refusal = WaitForMessageBox(second.Id(), nullptr);
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->text, kSecondCopy);
      ASSERT_TRUE(CloseMessageBox(refusal->window));
      EXPECT_TRUE(second.WaitForExit());
    }
    outcome = WaitForMessageBox(updater.Id(), dialog, std::chrono::milliseconds(250));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, std::chrono::seconds(6)) << "the update was too short to tell";
  std::printf(
      "the long update took %lld ms, %d polls\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      polls);
  EXPECT_EQ(outcome->text, kSucceeded);
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "成功更新到 1.2.6");
  ASSERT_TRUE(CloseMessageBox(outcome->window));
  EXPECT_TRUE(IsWindow(dialog));
  // Given back once the run is over, right after the box.
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(Item(dialog, IDCANCEL)) != FALSE; }));
  EXPECT_TRUE(updater.IsRunning());
  std::string expected(2 * kWrites, '\0');
  for (std::size_t i = 1; i < expected.size(); i += 2) expected[i] = 'Z';
  const auto files = game.Snapshot();
  EXPECT_TRUE(files.at("big.dat") == expected);
  EXPECT_EQ(files.at("data/after.txt"), "written last");
  ExitUpdater(updater, dialog);
}

TEST(UpdaterWindow, FolderChooserIsOwnedTitledAndCancels) {
  GameFolder game("1.2.5");
  Process updater(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog);
  const std::string directory = WindowText(Item(dialog, IDC_GAME_DIR));

  Click(Item(dialog, IDC_BROWSE));
  const std::string title = "请选<<Velmora>>所在的文件夹：";
  HWND chooser = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    for (HWND window : DialogWindowsOf(updater.Id())) {
      if (window == dialog) continue;
      for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (ClassName(child) == L"Static" && WindowText(child) == title) chooser = window;
    }
    return chooser != nullptr;
  })) << "no folder chooser with the title";
  EXPECT_EQ(GetWindow(chooser, GW_OWNER), dialog);
  // While it is open, the dialog takes no input.
  EXPECT_FALSE(IsWindowEnabled(dialog));

  Click(GetDlgItem(chooser, IDCANCEL));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(chooser); }));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(dialog) != FALSE; }));
  EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_DIR)), directory);
  EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_INFO)), "你当前版本是 1.2.5");
  EXPECT_TRUE(IsChecked(Item(dialog, IDC_MODE_PATCHED)));
  ExitUpdater(updater, dialog);
}

// The test publisher's key (tests/keys), built into the keyed updater.
SecretKey TestPublisherKey() {
  std::string problem;
  std::optional<SecretKey> key =
      ParseSecretKeyFile("velmora-ed25519-secret " VELMORA_TEST_PUBLISHER_SEED, &problem);
  EXPECT_TRUE(key) << problem;
  return std::move(*key);
}

TEST(KeyedUpdaterWindow, RefusesAnUnsignedPackageAndAppliesASignedOne) {
  GameFolder game("1.2.5");
  game.AddPackages();
  const auto before = game.Snapshot();
  Process updater(KeyedUpdater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog);

  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);
  // The applier's own box: error icon, the system's caption, owned by the
  // dialog, so that a click on the dialog cannot put it behind.
  auto refusal = WaitForMessageBox(updater.Id(), dialog);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "patch1.2.6.vlmr没有有效的发行者签名!");
  EXPECT_EQ(refusal->owner, dialog);
  EXPECT_NE(refusal->caption, kAppName);
  EXPECT_FALSE(IsWindowEnabled(dialog));
  EXPECT_TRUE(StaysAboveTheRaisedDialog(refusal->window, dialog));
  ASSERT_TRUE(CloseMessageBox(refusal->window));
  ExpectFrameworkBox(updater.Id(), dialog, "更新失败!");
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "更新patch1.2.6.vlmr失败!");
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(Item(dialog, IDOK)) != FALSE; }));
  EXPECT_EQ(game.Snapshot(), before);

  // The same packages signed by the publisher: the same window applies them.
  const SecretKey key = TestPublisherKey();
  game.AddPackages(&key);
  fs::remove(game.Path() / L"var" / L"kiv" / L"patch1.2.9.vlmr");
  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);
  // Success: the framework's box, above the dialog, and the version line
  // agrees with the patch line.
  auto success = WaitForMessageBox(updater.Id(), dialog);
  ASSERT_TRUE(success);
  EXPECT_EQ(success->text, kSucceeded);
  EXPECT_EQ(success->owner, dialog);
  EXPECT_TRUE(StaysAboveTheRaisedDialog(success->window, dialog));
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "成功更新到 1.2.7");
  EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_INFO)), "你当前版本是 1.2.7");
  ASSERT_TRUE(CloseMessageBox(success->window));
  game.ExpectUpdatedTo127();
  ExitUpdater(updater, dialog);
}

// The window reads its feed with WinHTTP from the tests' nginx, with
// nothing in var/kiv/: Exit during a slow download stops it and ends the
// program, and the next start resumes it and applies both packages.
TEST(FeedUpdaterWindow, DownloadsFromTheFeedAndExitStopsTheDownload) {
  TestWeb web;
  if (!web.Available()) GTEST_SKIP() << "no test web servers (VELMORA_TEST_WEB)";
  GameFolder game("1.2.5");
  const SecretKey key = TestPublisherKey();
  game.AddPackages(&key);
  TempFolder work;
  const fs::path kiv = game.Path() / "var" / "kiv";
  for (const char* name : {"patch1.2.6.vlmr", "patch1.2.7.vlmr"})
    fs::rename(kiv / name, work.Path() / name);
  // patch1.2.6.vlmr carries a file of 1 MiB besides the demo's, so that its
  // download takes seconds on the slow names of the server.
  std::string big(1 << 20, '\0');
  std::uint32_t state = 1;
  for (char& byte : big) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  PackageWriter first(PackedVersion::FromParts(1, 2, 6));
  first.Lzo1x();
  demo::AddFilesOf126(first);
  first.Add("data/big.bin", Bytes(big)).Add("var/kiv/update.ini", Bytes(demo::Settings("1.2.6")));
  {
    const ByteVector bytes = SignPackage(first.Build(), key);
    std::ofstream out(work.Path() / "patch1.2.6.vlmr", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  {
    std::ofstream secret(work.Path() / "publisher.secret", std::ios::binary);
    secret << key.FileText();
  }
  Process publish(Tool(),
                  L"publish \"" + (web.Root() / "rel").wstring() + L"\" --key \"" +
                      (work.Path() / "publisher.secret").wstring() + L"\" \"" +
                      (work.Path() / "patch1.2.6.vlmr").wstring() + L"\" \"" +
                      (work.Path() / "patch1.2.7.vlmr").wstring() + L"\"",
                  work.Path());
  auto published = publish.WaitForExit();
  ASSERT_TRUE(published);
  ASSERT_EQ(*published, 0u);
  const auto before = game.Snapshot();

  SetEnvironmentVariableW(L"VELMORA_TEST_FEED_URL", Wide(web.SlowUrl("rel/")).c_str());
  {
    Process updater(FeedUpdater(), L"", game.Path());
    HWND dialog = WaitForMainDialog(updater.Id());
    ASSERT_TRUE(dialog);
    Click(Item(dialog, IDOK));
    ExpectFrameworkBox(updater.Id(), dialog, kReminder);
    std::string line;
    ASSERT_TRUE(WaitUntil([&] {
      line = WindowText(Item(dialog, IDC_PATCH_INFO));
      return line.rfind("正在下载 patch1.2.6.vlmr  ", 0) == 0;
    })) << line;
    EXPECT_TRUE(IsWindowEnabled(Item(dialog, IDCANCEL)));
    ExitUpdater(updater, dialog);
  }
  auto after = game.Snapshot();
  EXPECT_EQ(after.count("var/kiv/patch1.2.6.vlmr"), 0u);
  EXPECT_EQ(after.count("var/kiv/patch1.2.6.vlmr.part"), 1u);
  for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;

  SetEnvironmentVariableW(L"VELMORA_TEST_FEED_URL", Wide(web.Url("rel/")).c_str());
  {
    Process updater(FeedUpdater(), L"", game.Path());
    HWND dialog = WaitForMainDialog(updater.Id());
    ASSERT_TRUE(dialog);
    Click(Item(dialog, IDOK));
    ExpectFrameworkBox(updater.Id(), dialog, kReminder);
    // The package the feed does not list, behind a gap in var/kiv/, is named.
    ExpectFrameworkBox(updater.Id(), dialog, kGapAfter127);
    EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "成功更新到 1.2.7");
    EXPECT_EQ(WindowText(Item(dialog, IDC_GAME_INFO)), "你当前版本是 1.2.7");
    game.ExpectUpdatedTo127();
    ExitUpdater(updater, dialog);
  }
  SetEnvironmentVariableW(L"VELMORA_TEST_FEED_URL", nullptr);
}

class RunningGame : public ::testing::TestWithParam<const char*> {};

TEST_P(RunningGame, RefusesToTouchAFileWhileTheGameRuns) {
  GameFolder game("1.2.5");
  game.AddPackages();
  const auto before = game.Snapshot();

  // The game's marker, held by another process.
  Process holder(Tool(), L"hold-marker " + Wide(GetParam()), game.Path(), true);
  ASSERT_TRUE(holder.WaitForOutput("holding")) << "the marker holder did not start";

  Process updater(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(updater.Id());
  ASSERT_TRUE(dialog);
  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);
  ExpectFrameworkBox(updater.Id(), dialog, kGameRuns);
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(Item(dialog, IDOK)) != FALSE; }));
  EXPECT_EQ(WindowText(Item(dialog, IDC_PATCH_INFO)), "");
  EXPECT_EQ(game.Snapshot(), before);

  // Once the game has ended, the same window updates.
  holder.CloseInput();
  ASSERT_TRUE(holder.WaitForExit());
  Click(Item(dialog, IDOK));
  ExpectFrameworkBox(updater.Id(), dialog, kReminder);
  ExpectFrameworkBox(updater.Id(), dialog, kGapAfter127);
  game.ExpectUpdatedTo127();
  ExitUpdater(updater, dialog);
}

INSTANTIATE_TEST_SUITE_P(UpdaterWindow, RunningGame,
                         ::testing::Values("KESTREL_GAME_VLMR_KIVRUNNER_2010",
                                           "KESTREL_GAME_VLMR_LAUNCHER"));

TEST(UpdaterWindow, RefusesASecondCopy) {
  GameFolder game("1.2.5");
  Process first(Updater(), L"", game.Path());
  HWND dialog = WaitForMainDialog(first.Id());
  ASSERT_TRUE(dialog);

  {
    Process second(Updater(), L"", game.Path());
    auto box = WaitForMessageBox(second.Id(), nullptr);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, kSecondCopy);
    EXPECT_EQ(box->caption, kAppName);
    EXPECT_EQ(box->owner, nullptr);  // no main window exists yet
    // The refused copy never shows its dialog.
    EXPECT_EQ(WaitForMainDialog(second.Id(), std::chrono::milliseconds(500)), nullptr);
    ASSERT_TRUE(CloseMessageBox(box->window));
    auto status = second.WaitForExit();
    ASSERT_TRUE(status) << "the refused copy did not end";
  }
  // The first copy goes on undisturbed.
  EXPECT_TRUE(IsWindow(dialog));
  EXPECT_TRUE(first.IsRunning());
  ExitUpdater(first, dialog);

  // With the first gone, the marker has gone with it.
  Process third(Updater(), L"", game.Path());
  HWND thirdDialog = WaitForMainDialog(third.Id());
  ASSERT_TRUE(thirdDialog) << "a copy started after the first ended was refused";
  ExitUpdater(third, thirdDialog);
}

// velmora-patch.exe update runs the window's update without a window, and
// never beside a window: both hold the one installer marker.
TEST(UpdateCommand, UpdatesWithoutAWindowAndNeverBesideOne) {
  GameFolder game("1.2.5");
  game.AddPackages();
  const auto before = game.Snapshot();
  const std::wstring arguments = L"update \"" + game.Path().wstring() + L"\"";
  {
    Process window(Updater(), L"", game.Path());
    HWND dialog = WaitForMainDialog(window.Id());
    ASSERT_TRUE(dialog);
    Process command(Tool(), arguments, game.Path(), true);
    EXPECT_TRUE(command.WaitForOutput(kSecondCopy));
    // Another updater runs: a status of its own, to wait and try again.
    EXPECT_EQ(command.WaitForExit(), std::optional<DWORD>(4));
    EXPECT_EQ(game.Snapshot(), before);
    ExitUpdater(window, dialog);
  }
  Process command(Tool(), arguments, game.Path(), true);
  EXPECT_TRUE(command.WaitForOutput("成功更新到 1.2.7"));
  // Up to the gap before patch1.2.9.vlmr, which has a status of its own.
  EXPECT_EQ(command.WaitForExit(), std::optional<DWORD>(5));
  game.ExpectUpdatedTo127();
}

}  // namespace
}  // namespace velmora::test
