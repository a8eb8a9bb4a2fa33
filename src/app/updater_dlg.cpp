#include "app/updater_dlg.h"

#include <optional>
#include <string>
#include <vector>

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

// The controls that would change a running update's inputs, start another
// run (修复, in a window that has it) or end the program, greyed for the
// length of the run and given back as they were.
class InputsLocked {
 public:
  InputsLocked(ui::DialogHost& host, bool repairButton) : m_host(host) {
    if (repairButton) m_items.push_back({IDC_REPAIR, false});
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
  std::vector<Item> m_items = {{IDC_BROWSE, false},
                               {IDC_MODE_ORIGINAL, false},
                               {IDC_MODE_PATCHED, false},
                               {IDCANCEL, false}};
};

// The mending of a delta's target before its package, on the work thread
// (it fetches from the release folder); what it tells reaches the window on
// its own thread.
class WorkThreadTargetRepair final : public TargetRepairPort {
 public:
  WorkThreadTargetRepair(ui::CWorkThread& work, const GameRepairRequest& request)
      : m_work(work), m_repair(request) {}
  void RepairTargets(const PackageStep& step, UpdateRunUser& user) override {
    Relay relay(m_work, user);
    m_work.Run([&] { m_repair.RepairTargets(step, relay); });
  }

 private:
  class Relay final : public UpdateRunUser {
   public:
    Relay(ui::CWorkThread& work, UpdateRunUser& user) : m_work(work), m_user(user) {}
    void Tell(const std::string& text) override {
      m_work.Call([&] { m_user.Tell(text); });
    }
    void SetStatus(const std::string& text, StatusDisplay display) override {
      m_work.Call([&] { m_user.SetStatus(text, display); });
    }
    void PackageStarting(const PackageStep& step) override {
      m_work.Call([&] { m_user.PackageStarting(step); });
    }

   private:
    ui::CWorkThread& m_work;
    UpdateRunUser& m_user;
  };
  ui::CWorkThread& m_work;
  CStoreTargetRepair m_repair;
};

}  // namespace

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, const ApplyOptions& options, ui::CDialog* pParent)
    : CUpdaterDlg(host, nullptr, pParent, options, nullptr) {}

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, const ApplyOptions& options,
                         const GameRepairRequest* repair, ui::CDialog* pParent)
    : CUpdaterDlg(host, nullptr, pParent, options, repair) {}

// The core applier is never used with a port of the caller's.
CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, PackageApplierPort& applier, ui::CDialog* pParent)
    : CUpdaterDlg(host, &applier, pParent, ApplyOptions(PublisherKeys(), 0, {}), nullptr) {}

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, PackageApplierPort* applier, ui::CDialog* pParent,
                         const ApplyOptions& options, const GameRepairRequest* repair)
    : ui::CDialog(repair ? UpdaterRepairDialogTemplate() : UpdaterDialogTemplate(), host, pParent),
      m_strGameDir(StartingDirectory()),
      m_nUpdateMode(kModePatched),
      m_hIcon(host.LoadAppIcon(IDR_MAINFRAME)),
      m_lastVersion(0),
      m_work(host),
      m_applierMessages(m_work, host),
      m_coreApplier(m_applierMessages, options),
      m_applier(applier ? *applier : m_coreApplier) {
  if (repair) m_repair = *repair;
}

CUpdaterDlg::~CUpdaterDlg() = default;

const ui::MessageMap* CUpdaterDlg::GetMessageMap() const {
  static const ui::MessageMapEntry entries[] = {
      ui::PaintEntry(&CUpdaterDlg::OnPaint),
      ui::QueryDragIconEntry(&CUpdaterDlg::OnQueryDragIcon),
      ui::CommandEntry(IDC_BROWSE, &CUpdaterDlg::OnBrowse, ui::kBnClicked),
      ui::CommandEntry(IDOK, &CUpdaterDlg::OnOK),
      ui::CommandEntry(IDC_REPAIR, &CUpdaterDlg::OnRepair, ui::kBnClicked),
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
    const InputsLocked locked(Host(), m_repair.has_value());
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
    // With the feed, a delta's target in another version is mended first.
    std::optional<WorkThreadTargetRepair> targetRepair;
    if (m_repair) {
      targetRepair.emplace(m_work, *m_repair);
      run.SetTargetRepair(&*targetRepair);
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

void CUpdaterDlg::RepairUser::Tell(const std::string& text) {
  m_dialog.m_work.Call([this, &text] { m_dialog.Message(text); });
}

void CUpdaterDlg::RepairUser::SetStatus(const std::string& text) {
  m_dialog.m_work.Call([this, &text] {
    m_dialog.m_strPatchInfo = text;
    m_dialog.UpdateData(false);
    m_dialog.m_strPackageLine = text;
    m_dialog.m_packageStart = std::chrono::steady_clock::now();
  });
}

void CUpdaterDlg::RepairUser::Progress(std::uint64_t done, std::uint64_t total) {
  m_dialog.m_work.PostLatest([this, done, total] { m_dialog.ShowProgress(done, total); });
}

void CUpdaterDlg::OnRepair() {
  if (m_bRunning || !m_repair) return;
  const RunningFlag running(m_bRunning);
  const InputsLocked locked(Host(), true);
  const bool updateEnabled = Host().IsEnabled(IDOK);
  m_btnUpdate.EnableWindow(false);
  UpdateData(true);
  if (m_strGameDir.empty()) {
    Message(kNoGameDirectoryText);
  } else {
    GameRepairRequest request = *m_repair;
    request.gameDir = m_strGameDir;
    request.repair = true;
    RepairUser user(*this);
    m_work.Run([&] { RunGameRepair(request, m_markers, user); });
  }
  m_btnUpdate.EnableWindow(updateEnabled);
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
