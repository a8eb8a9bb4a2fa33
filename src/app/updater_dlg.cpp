#include "app/updater_dlg.h"

#include <memory>
#include <new>
#include <optional>

#include "app/updater_template.h"
#include "install/settings.h"
#include "patch/patch_package.h"
#include "platform/file.h"
#include "platform/presence_marker.h"
#include "resource.h"
#include "ui/app_message_box.h"
#include "ui/data_exchange.h"
#include "ui/folder_chooser.h"
#include "ui/icon_position.h"

namespace velmora {

namespace {

// The build field of a PackedVersion holds 0 to 65535; a package with a
// higher build cannot be named from a version, so discovery stops here.
constexpr std::int32_t kHighestBuild = 0xFFFF;

// The working directory as the system gives it, or empty when it cannot be
// read or needs more room than the dialog keeps for it: then no directory
// is chosen and the user picks one with "...".
std::string StartingDirectory() {
  std::optional<std::string> directory = platform::CurrentDirectory();
  if (!directory || directory->size() + 1 > kStartDirectoryRoom) return {};
  return *directory;
}

std::string ThreeParts(std::uint32_t major, std::uint32_t minor, std::int64_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

}  // namespace

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, ui::CDialog* pParent, PublisherKeys keys)
    : ui::CDialog(UpdaterDialogTemplate(), host, pParent),
      m_strGameDir(StartingDirectory()),
      m_nUpdateMode(1),
      m_hIcon(host.LoadAppIcon(IDR_MAINFRAME)),
      m_lastVersion(0),
      m_publisherKeys(std::move(keys)) {}

CUpdaterDlg::~CUpdaterDlg() = default;

const ui::MessageMap* CUpdaterDlg::GetMessageMap() const {
  static const ui::MessageMapEntry entries[] = {
      ui::PaintEntry(&CUpdaterDlg::OnPaint),
      ui::QueryDragIconEntry(&CUpdaterDlg::OnQueryDragIcon),
      ui::CommandEntry(IDC_BROWSE, &CUpdaterDlg::OnBrowse, ui::kBnClicked),
      ui::CommandEntry(IDOK, &CUpdaterDlg::OnOK),
      ui::CommandEntry(IDCANCEL, &CUpdaterDlg::OnCancel),
  };
  static const ui::MessageMap map{ui::CDialog::GetMessageMap(), entries};
  return &map;
}

void CUpdaterDlg::DoDataExchange(ui::CDataExchange* pDX) {
  ui::CDialog::DoDataExchange(pDX);
  ui::DDX_Control(pDX, IDOK, m_btnUpdate);
  ui::DDX_Text(pDX, IDC_GAME_DIR, m_strGameDir);
  ui::DDX_Text(pDX, IDC_PATCH_INFO, m_strPatchInfo);
  ui::DDX_Text(pDX, IDC_GAME_INFO, m_strGameInfo);
  ui::DDX_Radio(pDX, IDC_MODE_ORIGINAL, m_nUpdateMode);
}

bool CUpdaterDlg::OnInitDialog() {
  ui::CDialog::OnInitDialog();
  LoadGameVersion(m_strGameDir);
  Host().SetWindowIcon(m_hIcon, true);
  Host().SetWindowIcon(m_hIcon, false);
  UpdateData(false);
  return true;
}

void CUpdaterDlg::Message(const std::string& text) { ui::AfxMessageBox(Host(), text); }

void CUpdaterDlg::LoadGameVersion(const std::string& directory) {
  // directory may be m_strGameDir itself: it is read before it may be cleared.
  const std::string value = ReadSetting(directory, "Version", "");
  if (value.empty()) {
    m_strGameDir.clear();
    Message("你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！");
    return;
  }
  m_curVersion = ParseVersion(value);
  m_strGameInfo = "你当前版本是 " +
                  ThreeParts(m_curVersion.Major(), m_curVersion.Minor(), m_curVersion.Build());
}

void CUpdaterDlg::OnBrowse() {
  ui::CFolderChooser chooser(*this, "请选<<Velmora>>所在的文件夹：");
  if (!chooser.DoModal()) return;
  UpdateData(true);
  const std::optional<std::string>& path = chooser.GetPath();
  if (!path) return;
  m_strGameDir = *path;
  LoadGameVersion(*path);
  UpdateData(false);
}

void CUpdaterDlg::OnPaint() {
  ui::DialogHost& host = Host();
  if (!host.IsMinimized()) {
    ui::CDialog::OnPaint();
    return;
  }
  const int x = ui::CentredIconOffset(host.ClientWidth(), host.StandardIconWidth());
  const int y = ui::CentredIconOffset(host.ClientHeight(), host.StandardIconHeight());
  host.PaintIcon(m_hIcon, x, y);
}

ui::IconHandle CUpdaterDlg::OnQueryDragIcon() { return m_hIcon; }

bool CUpdaterDlg::ApplyPackage(const std::string& name, PackedVersion version,
                               const std::string& packageDir, const std::string& gameDir) {
  CPatchPackage package(name, Host(), m_publisherKeys);
  return package.Apply(version, packageDir, gameDir);
}

void CUpdaterDlg::OnOK() {
  m_btnUpdate.EnableWindow(false);
  UpdateData(true);

  if (m_strGameDir.empty()) {
    Message("请先选择游戏目录");
    m_btnUpdate.EnableWindow(true);
    return;
  }
  if (m_nUpdateMode < 0) {
    Message("请选择更新方式");
    m_btnUpdate.EnableWindow(true);
    return;
  }

  const std::uint32_t major = m_curVersion.Major();
  const std::uint32_t minor = m_curVersion.Minor();
  // An original client has build 0, whatever the settings file says.
  const std::int32_t firstBuild =
      m_nUpdateMode == 0 ? 1 : static_cast<std::int32_t>(m_curVersion.Build()) + 1;

  m_lastVersion = m_curVersion;
  std::int32_t candidate = firstBuild;
  while (candidate <= kHighestBuild &&
         platform::PathExists(PackageLookupPath(m_strGameDir, major, minor, candidate))) {
    ++candidate;
  }
  // candidate - 1 is at most 65535, so the build field holds it exactly.
  m_lastVersion = m_lastVersion.WithBuild(static_cast<std::uint32_t>(candidate - 1));

  if (candidate == firstBuild) {
    m_strPatchInfo = "没有发现" + PackageFileName(major, minor, firstBuild);
    Message(m_strPatchInfo);
    return;
  }

  std::string gameDir = m_strGameDir;
  if (gameDir.back() != '\\') gameDir += '\\';
  const std::string packageDir = gameDir + "var/kiv/";

  Message("请确认游戏不在运行!");

  {
    std::unique_ptr<platform::PresenceMarker> runner = platform::PresenceMarker::Open(kRunnerMarker);
    std::unique_ptr<platform::PresenceMarker> launcher =
        platform::PresenceMarker::Open(kLauncherMarker);
    if (runner || launcher) {
      Message("请退出正在运行的游戏才可以正确更新。");
      runner.reset();
      launcher.reset();
      m_btnUpdate.EnableWindow(true);
      return;
    }
  }

  const auto lastBuild = static_cast<std::int32_t>(m_lastVersion.Build());
  for (std::int32_t build = firstBuild; build <= lastBuild; ++build) {
    const PackedVersion version = m_curVersion.WithBuild(static_cast<std::uint32_t>(build));
    const std::string name = PackageFileName(major, minor, build);

    m_strPatchInfo = "正在更新 " + name;
    UpdateData(false);
    // The run handles no window messages while it works; without this the
    // line would only be drawn once the run is over.
    Host().UpdateItemNow(IDC_PATCH_INFO);

    bool applied = false;
    try {
      applied = ApplyPackage(name, version, packageDir, gameDir);
    } catch (const std::bad_alloc&) {
      // A buffer the package needs cannot be had: this package fails, the
      // program goes on.
      applied = false;
    }
    if (!applied) {
      m_strPatchInfo = "更新" + name + "失败!";
      UpdateData(false);
      Message("更新失败!");
      m_btnUpdate.EnableWindow(true);
      return;
    }
  }

  m_strPatchInfo = "成功更新到 " + ThreeParts(major, minor, lastBuild);
  UpdateData(false);
  Message("更新成功!");
}

}  // namespace velmora
