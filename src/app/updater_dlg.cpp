#include "app/updater_dlg.h"

#include <optional>
#include <string>

#include "app/updater_template.h"
#include "install/settings.h"
#include "platform/file.h"
#include "resource.h"
#include "ui/app_message_box.h"
#include "ui/data_exchange.h"
#include "ui/folder_chooser.h"
#include "ui/icon_position.h"

namespace velmora {

namespace {

// The working directory as the system gives it, at whatever length, or
// empty when it cannot be read: then no directory is chosen and the user
// picks one with "...". (A fixed room, counted in UTF-8 bytes, refused
// Chinese folders that fit the system's own limit.)
std::string StartingDirectory() { return platform::CurrentDirectory().value_or(std::string()); }

std::string GameInfoText(PackedVersion version) { return "你当前版本是 " + version.ToDisplay(); }

// Set for the length of a run, however it ends.
class RunningFlag {
 public:
  explicit RunningFlag(bool& flag) : m_flag(flag) { m_flag = true; }
  ~RunningFlag() { m_flag = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  bool& m_flag;
};

// The controls that would change a running update's inputs or end the
// program, greyed for the length of the run and given back as they were.
class InputsLocked {
 public:
  explicit InputsLocked(ui::DialogHost& host) : m_host(host) {
    for (Item& item : m_items) {
      item.enabled = m_host.IsEnabled(item.id);
      m_host.EnableItem(item.id, false);
    }
  }
  ~InputsLocked() {
    for (const Item& item : m_items) m_host.EnableItem(item.id, item.enabled);
  }
  InputsLocked(const InputsLocked&) = delete;
  InputsLocked& operator=(const InputsLocked&) = delete;

 private:
  struct Item {
    int id;
    bool enabled;
  };
  ui::DialogHost& m_host;
  Item m_items[4] = {{IDC_BROWSE, false},
                     {IDC_MODE_ORIGINAL, false},
                     {IDC_MODE_PATCHED, false},
                     {IDCANCEL, false}};
};

}  // namespace

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, const ApplyOptions& options, ui::CDialog* pParent)
    : CUpdaterDlg(host, nullptr, pParent, options) {}

// The core applier is never used with a port of the caller's.
CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, PackageApplierPort& applier, ui::CDialog* pParent)
    : CUpdaterDlg(host, &applier, pParent, ApplyOptions(PublisherKeys(), 0, {})) {}

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, PackageApplierPort* applier, ui::CDialog* pParent,
                         const ApplyOptions& options)
    : ui::CDialog(UpdaterDialogTemplate(), host, pParent),
      m_strGameDir(StartingDirectory()),
      m_nUpdateMode(kModePatched),
      m_hIcon(host.LoadAppIcon(IDR_MAINFRAME)),
      m_lastVersion(0),
      m_work(host),
      m_applierMessages(m_work, host),
      m_coreApplier(m_applierMessages, options),
      m_applier(applier ? *applier : m_coreApplier) {}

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
  const std::optional<PackedVersion> installed = ReadInstalledVersion(directory);
  if (!installed) {
    m_strGameDir.clear();
    Message(kNoVersionText);
    return;
  }
  m_curVersion = *installed;
  m_strGameInfo = GameInfoText(m_curVersion);
}

void CUpdaterDlg::OnBrowse() {
  if (m_bRunning) return;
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

void CUpdaterDlg::Tell(const std::string& text) { Message(text); }

void CUpdaterDlg::SetStatus(const std::string& text, StatusDisplay display) {
  m_strPatchInfo = text;
  if (display == StatusDisplay::kShow) UpdateData(false);
}

void CUpdaterDlg::InstalledVersionRead(PackedVersion version) {
  // Shown with the run's next status: the version line never contradicts
  // the patch line, and a next run starts from what the game has now.
  m_curVersion = version;
  m_strGameInfo = GameInfoText(version);
}

void CUpdaterDlg::PackageStarting(const PackageStep& /*step*/) {
  // Drawn at once, not at the window's next paint: the line names the
  // package from the moment its work starts.
  Host().UpdateItemNow(IDC_PATCH_INFO);
  m_strPackageLine = m_strPatchInfo;
  m_packageStart = std::chrono::steady_clock::now();
}

void CUpdaterDlg::PackageProgress(std::uint64_t done, std::uint64_t total) {
  // Called on the work thread, as often as the decoder likes: only the
  // latest figure is drawn.
  m_work.PostLatest([this, done, total] { ShowProgress(done, total); });
}

void CUpdaterDlg::ShowProgress(std::uint64_t done, std::uint64_t total) {
  // Quick packages show no figure, as on the command line.
  if (std::chrono::steady_clock::now() - m_packageStart < std::chrono::seconds(1)) return;
  const std::uint64_t percent = total == 0 || done >= total ? 100 : done * 100 / total;
  const std::string line = m_strPackageLine + "  " + std::to_string(percent) + "%";
  if (line == m_strPatchInfo) return;
  m_strPatchInfo = line;
  UpdateData(false);
}

bool CUpdaterDlg::Apply(const PackageStep& step, const PackageProgressHook& progress) {
  bool applied = false;
  m_work.Run([&] { applied = m_applier.Apply(step, progress); });
  return applied;
}

std::optional<std::int32_t> CUpdaterDlg::Plan(const std::string& gameDir, PackedVersion installed,
                                              std::int32_t firstBuild) {
  std::optional<std::int32_t> planned;
  RunCancellable([&] { planned = m_feed->Plan(gameDir, installed, firstBuild); });
  return planned;
}

void CUpdaterDlg::Start() { m_feed->Start(); }

bool CUpdaterDlg::WaitFor(const PackageStep& step) {
  bool present = false;
  RunCancellable([&] { present = m_feed->WaitFor(step); });
  return present;
}

void CUpdaterDlg::RunCancellable(const std::function<void()>& work) {
  if (m_feed->Cancelled()) return;
  Host().EnableItem(IDCANCEL, true);
  m_bCancellable = true;
  try {
    m_work.Run(work);
  } catch (...) {
    m_bCancellable = false;
    Host().EnableItem(IDCANCEL, false);
    throw;
  }
  m_bCancellable = false;
  Host().EnableItem(IDCANCEL, false);
}

void CUpdaterDlg::OnOK() {
  // Enter while a run goes on (the button is greyed, the key is not).
  if (m_bRunning) return;
  {
    const RunningFlag running(m_bRunning);
    const InputsLocked locked(Host());
    m_btnUpdate.EnableWindow(false);
    UpdateData(true);
    CUpdateRun run({m_strGameDir, m_curVersion, m_nUpdateMode}, *this, m_markers, *this);
    // The feed's boxes and progress, from the work thread, are drawn on
    // the window's thread.
    std::optional<CFeedPackageSource> feed;
    if (!m_feedSettings.url.empty()) {
      feed.emplace(
          m_feedSettings, [this](const std::string& text) { m_work.Call([&] { Message(text); }); },
          [this](const DownloadProgress& progress) {
            m_work.PostLatest([this, line = DownloadStatusText(progress)] {
              if (line == m_strPatchInfo) return;
              m_strPatchInfo = line;
              UpdateData(false);
            });
          });
      m_feed = &*feed;
      run.SetFeed(this);
    }
    const UpdateResult result = run.Run();
    m_feed = nullptr;
    if (result.lastVersion) m_lastVersion = *result.lastVersion;
    if (result.UpdateEnabledAgain()) m_btnUpdate.EnableWindow(true);
  }
  // Exit during a download: the run has stopped it, the part file stays
  // for the next start.
  if (m_bExitRequested) ui::CDialog::OnCancel();
}

void CUpdaterDlg::OnCancel() {
  if (m_bCancellable && m_feed != nullptr) {
    m_bExitRequested = true;
    m_feed->Cancel();
    return;
  }
  if (m_bRunning) return;
  ui::CDialog::OnCancel();
}

}  // namespace velmora
