// The main dialog on the scripted host: initialisation, loading the
// installed version, choosing a folder, painting and closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updater_dlg.h"
#include "app/updater_template.h"
#include "install/settings.h"
#include "support/run_test_support.h"
#include "platform/file.h"
#include "resource.h"
#include "doubles/scripted_host.h"

namespace velmora::test {
namespace {

using ui::ScriptedHost;

constexpr const char* kNoVersion =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！";
constexpr const char* kBrowseTitle = "请选<<Velmora>>所在的文件夹：";

ScriptedHost::ShownMessage AppBox(const std::string& text, MessageOwner owner) {
  return {text, MessageIcon::kExclamation, owner, ScriptedHost::kDefaultApplicationName};
}

class UpdaterDialogTest : public ::testing::Test {
 protected:
  ScratchFolder m_game;
  ScopedCurrentDirectory m_cwd{m_game.Path()};
  ScriptedHost m_host;
};

TEST_F(UpdaterDialogTest, ConstructionDefaults) {
  CUpdaterDlg dlg(m_host, Unkeyed(), nullptr);
  EXPECT_EQ(dlg.TemplateId(), IDD_UPDATER_DIALOG);
  EXPECT_FALSE(dlg.m_btnUpdate.IsAttached());
  EXPECT_EQ(dlg.m_strGameDir, platform::CurrentDirectory().value());
  EXPECT_EQ(dlg.m_strPatchInfo, "");
  EXPECT_EQ(dlg.m_strGameInfo, "");
  EXPECT_EQ(dlg.m_nUpdateMode, 1);
  EXPECT_EQ(dlg.m_hIcon, m_host.AppIcon(IDR_MAINFRAME));
  EXPECT_EQ(dlg.m_lastVersion, PackedVersion(0));
  EXPECT_EQ(m_host.Messages().size(), 0u);
}

// The settings value and what the game-information line shows for it.
TEST_F(UpdaterDialogTest, InitialisationShowsTheStoredVersion) {
  struct Case {
    const char* value;
    const char* shown;
    PackedVersion version;
  };
  const Case cases[] = {
      {"1.2.3", "你当前版本是 1.2.3", V(1, 2, 3)},
      {"abc", "你当前版本是 1.0.0", V(1, 0, 0)},
      {"2.1", "你当前版本是 1.0.0", V(1, 0, 0)},
      {"1.300.5", "你当前版本是 1.44.5", V(1, 44, 5)},
      {"-1.2.3", "你当前版本是 255.2.3", V(255, 2, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteSettings(m_game.Path(), c.value);
    ScriptedHost host;
    CUpdaterDlg dlg(host, Unkeyed(), nullptr);
    const std::string startDir = dlg.m_strGameDir;
    host.Do([&](ScriptedHost& h) {
      EXPECT_EQ(h.Caption(), "Velmora 更新程序");
      EXPECT_EQ(h.Text(IDC_GAME_DIR), startDir);
      EXPECT_EQ(h.Text(IDC_GAME_INFO), c.shown);
      EXPECT_EQ(h.Text(IDC_PATCH_INFO), "");  // not the template's 无
      EXPECT_TRUE(h.Checked(IDC_MODE_PATCHED));
      EXPECT_FALSE(h.Checked(IDC_MODE_ORIGINAL));
      EXPECT_FALSE(h.Enabled(IDC_MODE_ORIGINAL));
      EXPECT_TRUE(h.Enabled(IDOK));
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.m_curVersion, c.version);
    EXPECT_EQ(host.FocusedId(), IDOK);
    EXPECT_EQ(host.BigIcon(), dlg.m_hIcon);
    EXPECT_EQ(host.SmallIcon(), dlg.m_hIcon);
    EXPECT_TRUE(host.Messages().empty());
  }
}

TEST_F(UpdaterDialogTest, InitialisationWithoutVersionClearsTheDirectory) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"no section", "Version=1.2.3\r\n"},
      {"no key", "[Setting]\r\nOther=1\r\n"},
      {"empty value", "[Setting]\r\nVersion=\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder game;
    ScopedCurrentDirectory cwd(game.Path());
    if (c.settings != nullptr) WriteBytes(game.Path() / "var" / "kiv" / "update.ini", c.settings);
    ScriptedHost host;
    CUpdaterDlg dlg(host, Unkeyed(), nullptr);
    host.Do([](ScriptedHost& h) {
      // The box came up during initialisation, before the first step.
      EXPECT_EQ(h.Messages().size(), 1u);
      EXPECT_EQ(h.Text(IDC_GAME_DIR), "");
      EXPECT_EQ(h.Text(IDC_GAME_INFO), "");
      EXPECT_EQ(h.Text(IDC_PATCH_INFO), "");
    });
    dlg.DoModal();
    const std::vector<ScriptedHost::ShownMessage> expected = {
        AppBox(kNoVersion, MessageOwner::kMainWindow)};
    EXPECT_EQ(host.Messages(), expected);
    EXPECT_EQ(dlg.m_strGameDir, "");
  }
}

// A folder below base whose path text is exactly length bytes long.
fs::path DirOfLength(const fs::path& base, std::size_t length) {
  fs::path dir = base;
  while (Utf8PathText(dir).size() + 1 + 60 < length) dir /= std::string(60, 'd');
  dir /= std::string(length - Utf8PathText(dir).size() - 1, 'e');
  fs::create_directories(dir);
  return dir;
}

// The starting directory is taken at its full length, however many bytes
// its text needs (Windows itself keeps a working directory below 260
// characters).
TEST_F(UpdaterDialogTest, StartingDirectoryIsReadAtFullLength) {
#ifdef _WIN32
  const std::size_t lengths[] = {200, 255, 256};
#else
  const std::size_t lengths[] = {200, 255, 256, 300, 600};
#endif
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    // The real path, as the system reports the working directory.
    const fs::path dir = DirOfLength(fs::canonical(m_game.Path()), length);
    ASSERT_EQ(Utf8PathText(dir).size(), length);
    WriteSettings(dir, "1.2.3");
    ScopedCurrentDirectory cwd(dir);
    ScriptedHost host;
    CUpdaterDlg dlg(host, Unkeyed(), nullptr);
    EXPECT_EQ(dlg.m_strGameDir, Utf8PathText(dir));
    // Whether the window then keeps it is the loading rule's business: a
    // settings path past the system's path limit (Windows) reads as missing.
    const bool loadable = !ReadSetting(Utf8PathText(dir), "Version", "").empty();
    host.Do([&](ScriptedHost& h) {
      EXPECT_EQ(h.Text(IDC_GAME_DIR), loadable ? Utf8PathText(dir) : std::string());
      if (loadable) {
        EXPECT_EQ(h.Text(IDC_GAME_INFO), "你当前版本是 1.2.3");
      }
    });
    dlg.DoModal();
    EXPECT_EQ(host.Messages().size(), loadable ? 0u : 1u);
  }
}

// A Chinese game folder of 100 characters below the scratch folder: far
// more than 256 bytes of UTF-8, well inside 256 bytes of code page 936.
TEST_F(UpdaterDialogTest, ChineseStartingDirectoryBeyondTheOldRoom) {
  std::string name;
  for (int i = 0; i < 50; ++i) name += "游";
  const fs::path dir = fs::canonical(m_game.Path()) / PathFrom(name) / PathFrom(name);
  fs::create_directories(dir);
  WriteSettings(dir, "1.2.5");
  ScopedCurrentDirectory cwd(dir);
  ScriptedHost host;
  CUpdaterDlg dlg(host, Unkeyed(), nullptr);
  host.Do([&](ScriptedHost& h) {
    EXPECT_EQ(h.Text(IDC_GAME_DIR), Utf8PathText(dir));
    EXPECT_EQ(h.Text(IDC_GAME_INFO), "你当前版本是 1.2.5");
  });
  dlg.DoModal();
  EXPECT_TRUE(host.Messages().empty());
}

class BrowseTest : public UpdaterDialogTest {
 protected:
  void SetUp() override {
    WriteSettings(m_game.Path(), "1.2.5");
    WriteSettings(m_other.Path(), "2.3.4");
  }
  // What the user has done to the window before pressing "...": no mode
  // chosen, a patch line and a disabled Update button left by a run.
  static void TouchControls(ScriptedHost& h) {
    h.SetChecked(IDC_MODE_PATCHED, false);
    h.SetItemText(IDC_PATCH_INFO, "left by a run");
    h.EnableItem(IDOK, false);
  }

  ScratchFolder m_other;
};

TEST_F(BrowseTest, ChoiceLoadsTheFolderAndKeepsTheRest) {
  CUpdaterDlg dlg(m_host, Unkeyed(), nullptr);
  m_host.AnswerFolder(m_other.Text());
  m_host.Do(TouchControls);
  m_host.Press(IDC_BROWSE);
  m_host.Do([&](ScriptedHost& h) {
    EXPECT_EQ(h.Text(IDC_GAME_DIR), m_other.Text());
    EXPECT_EQ(h.Text(IDC_GAME_INFO), "你当前版本是 2.3.4");
    EXPECT_EQ(h.Text(IDC_PATCH_INFO), "left by a run");
    EXPECT_FALSE(h.Checked(IDC_MODE_PATCHED));
    EXPECT_FALSE(h.Checked(IDC_MODE_ORIGINAL));
    EXPECT_FALSE(h.Enabled(IDOK));
  });
  dlg.DoModal();
  EXPECT_EQ(dlg.m_strGameDir, m_other.Text());
  EXPECT_EQ(dlg.m_curVersion, V(2, 3, 4));
  EXPECT_EQ(dlg.m_nUpdateMode, -1);
  ASSERT_EQ(m_host.FolderRequests().size(), 1u);
  EXPECT_EQ(m_host.FolderRequests()[0].title, kBrowseTitle);
  EXPECT_TRUE(m_host.FolderRequests()[0].ownedByDialog);
  EXPECT_TRUE(m_host.Messages().empty());
}

TEST_F(BrowseTest, ChoiceWithoutVersionClearsTheDirectoryOnly) {
  ScratchFolder empty;
  CUpdaterDlg dlg(m_host, Unkeyed(), nullptr);
  m_host.AnswerFolder(empty.Text());
  m_host.Press(IDC_BROWSE);
  m_host.Do([](ScriptedHost& h) {
    EXPECT_EQ(h.Text(IDC_GAME_DIR), "");
    EXPECT_EQ(h.Text(IDC_GAME_INFO), "你当前版本是 1.2.5");
  });
  dlg.DoModal();
  EXPECT_EQ(dlg.m_strGameDir, "");
  EXPECT_EQ(dlg.m_curVersion, V(1, 2, 5));
  const std::vector<ScriptedHost::ShownMessage> expected = {
      AppBox(kNoVersion, MessageOwner::kMainWindow)};
  EXPECT_EQ(m_host.Messages(), expected);
}

// Cancel: nothing is exchanged. No path: the members are refreshed from the
// controls and nothing else changes.
TEST_F(BrowseTest, CancelAndPickWithoutPath) {
  struct Case {
    bool chose;
    int modeAfter;
    const char* patchInfoAfter;
  };
  const Case cases[] = {{false, 1, ""}, {true, -1, "left by a run"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chose);
    ScriptedHost host;
    CUpdaterDlg dlg(host, Unkeyed(), nullptr);
    const std::string startDir = dlg.m_strGameDir;
    if (c.chose) {
      host.AnswerFolderWithoutPath();
    } else {
      host.AnswerFolderCancel();
    }
    host.Do(TouchControls);
    host.Press(IDC_BROWSE);
    host.Do([&](ScriptedHost& h) {
      EXPECT_EQ(dlg.m_nUpdateMode, c.modeAfter);
      EXPECT_EQ(dlg.m_strPatchInfo, c.patchInfoAfter);
      EXPECT_EQ(dlg.m_strGameDir, startDir);
      EXPECT_EQ(h.Text(IDC_GAME_DIR), startDir);
      EXPECT_EQ(h.Text(IDC_PATCH_INFO), "left by a run");
      EXPECT_FALSE(h.Checked(IDC_MODE_PATCHED));
      EXPECT_EQ(h.Text(IDC_GAME_INFO), "你当前版本是 1.2.5");
    });
    dlg.DoModal();
    EXPECT_EQ(host.FolderRequests().size(), 1u);
    EXPECT_TRUE(host.Messages().empty());
  }
}

TEST_F(BrowseTest, FolderEndingInASeparatorIsKeptAsIs) {
  // Like a drive root, D:\ (on POSIX the separator is '/').
  const std::string root = m_other.Text() + platform::DirectorySeparator();
  CUpdaterDlg dlg(m_host, Unkeyed(), nullptr);
  m_host.AnswerFolder(root);
  m_host.Press(IDC_BROWSE);
  dlg.DoModal();
  EXPECT_EQ(dlg.m_strGameDir, root);
  EXPECT_EQ(m_host.Text(IDC_GAME_DIR), root);
  EXPECT_EQ(dlg.m_curVersion, V(2, 3, 4));
}

TEST_F(UpdaterDialogTest, MinimizedWindowPaintsTheCentredIcon) {
  struct Case {
    int width, height, x, y;
  };
  const Case cases[] = {{37, 36, 3, 2}, {0, 37, -15, 3}};
  WriteSettings(m_game.Path(), "1.2.5");
  for (const Case& c : cases) {
    ScriptedHost host;
    CUpdaterDlg dlg(host, Unkeyed(), nullptr);
    host.Do([&](ScriptedHost& h) {
      h.SetMinimized(true);
      h.SetClientSize(c.width, c.height);
    });
    host.Paint();
    host.Do([](ScriptedHost& h) { h.SetMinimized(false); });
    host.Paint();  // not minimized: the ordinary painting
    host.QueryDragIcon();
    dlg.DoModal();
    ASSERT_EQ(host.PaintedIcons().size(), 1u);
    EXPECT_EQ(host.PaintedIcons()[0].icon, dlg.m_hIcon);
    EXPECT_EQ(host.PaintedIcons()[0].x, c.x);
    EXPECT_EQ(host.PaintedIcons()[0].y, c.y);
    EXPECT_EQ(host.DefaultPaints(), 1);
    ASSERT_EQ(host.DragIcons().size(), 1u);
    EXPECT_EQ(host.DragIcons()[0], dlg.m_hIcon);
  }
}

TEST_F(UpdaterDialogTest, OnlyTheCancelCommandEndsTheDialog) {
  WriteSettings(m_game.Path(), "1.2.5");
  for (bool press : {true, false}) {
    ScriptedHost host;
    CUpdaterDlg dlg(host, Unkeyed(), nullptr);
    if (press) {
      host.Press(IDCANCEL);  // the Exit button
    } else {
      host.SendCommand(IDCANCEL);  // Esc or the close box
    }
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(host.PendingSteps(), 0u);
  }
}

TEST(UpdaterTemplateTest, RadioGroupAndTabOrder) {
  const ui::DialogTemplate& t = UpdaterDialogTemplate();
  EXPECT_EQ(t.id, IDD_UPDATER_DIALOG);
  ASSERT_EQ(t.controls.size(), 12u);
  // The group starts at the original-mode button and ends before the next
  // control with the group flag, the game-information label.
  std::vector<int> radios;
  std::size_t i = 0;
  while (t.controls[i].id != IDC_MODE_ORIGINAL) ++i;
  radios.push_back(t.controls[i].id);
  for (++i; (t.controls[i].styles & ui::kStyleGroup) == 0; ++i) radios.push_back(t.controls[i].id);
  EXPECT_EQ(radios, (std::vector<int>{IDC_MODE_ORIGINAL, IDC_MODE_PATCHED}));
  EXPECT_EQ(t.controls[i].text, "游戏信息：");
  EXPECT_EQ(t.controls.front().id, IDOK);
  EXPECT_EQ(t.controls.front().kind, ui::ControlKind::kDefPushButton);
}

}  // namespace
}  // namespace velmora::test
