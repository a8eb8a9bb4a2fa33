// The updater's only window: the game directory and its installed version,
// the folder chooser, the update mode, and the Update and Exit buttons. The
// Update button runs the update run (CUpdateRun) through OnOK; each package
// is applied on a thread of its own, so that the window keeps answering.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "run/feed_update.h"
#include "run/game_repair_run.h"
#include "run/update_run.h"
#include "install/packed_version.h"
#include "patch/apply_options.h"
#include "ui/button.h"
#include "ui/dialog.h"
#include "ui/work_thread.h"

namespace velmora {

class CUpdaterDlg : public ui::CDialog,
                    private UpdateRunUser,
                    private PackageApplierPort,
                    private PackageFeedPort {
 public:
  // Packages are applied by the patch core with options, its messages
  // shown by host.
  CUpdaterDlg(ui::DialogHost& host, const ApplyOptions& options, ui::CDialog* pParent);
  // As above; with repair (the release folder and the keys of a build that
  // can check and repair the game's files), the window has a third button,
  // 修复, that runs the check and repair on the chosen game directory.
  CUpdaterDlg(ui::DialogHost& host, const ApplyOptions& options, const GameRepairRequest* repair,
              ui::CDialog* pParent);
  // Packages are applied by applier (tests see what the run hands it).
  CUpdaterDlg(ui::DialogHost& host, PackageApplierPort& applier, ui::CDialog* pParent = nullptr);
  ~CUpdaterDlg() override;

  // The release feed the Update button reads before it looks in var/kiv/;
  // none (an empty address) by default.
  void SetFeed(FeedSettings feed) { m_feedSettings = std::move(feed); }

  // Members in declaration order. OnOK hands the update run the directory,
  // the installed version and the mode, and keeps what it reports back.
  ui::CButton m_btnUpdate;
  std::string m_strGameDir;
  std::string m_strPatchInfo;
  std::string m_strGameInfo;
  std::int32_t m_nUpdateMode;
  ui::IconHandle m_hIcon;
  PackedVersion m_curVersion;  // meaningful only while m_strGameDir is set
  PackedVersion m_lastVersion;

 protected:
  const ui::MessageMap* GetMessageMap() const override;
  void DoDataExchange(ui::CDataExchange* pDX) override;
  bool OnInitDialog() override;
  // Runs the update run on the members and shows its outcome. While it
  // runs, the controls that would change its inputs or end the program
  // are greyed and their commands do nothing.
  void OnOK() override;
  // Exit, Esc and the close box: nothing while an update runs.
  void OnCancel() override;

  // 修复: checks the game's files and repairs what is missing or damaged,
  // on the work thread, the inputs greyed as for an update.
  void OnRepair();

  void LoadGameVersion(const std::string& directory);
  void OnBrowse();
  void OnPaint();
  ui::IconHandle OnQueryDragIcon();

 private:
  void Message(const std::string& text);

  // applier: the port to use, or nullptr for the patch core with options.
  CUpdaterDlg(ui::DialogHost& host, PackageApplierPort* applier, ui::CDialog* pParent,
              const ApplyOptions& options, const GameRepairRequest* repair);

  // What the check and repair tell, from the work thread to the window's.
  class RepairUser final : public GameRepairUser {
   public:
    explicit RepairUser(CUpdaterDlg& dialog) : m_dialog(dialog) {}
    void Tell(const std::string& text) override;
    void SetStatus(const std::string& text) override;
    void Progress(std::uint64_t done, std::uint64_t total) override;

   private:
    CUpdaterDlg& m_dialog;
  };

  // UpdateRunUser: message boxes, the patch-information line.
  void Tell(const std::string& text) override;
  void SetStatus(const std::string& text, StatusDisplay display) override;
  void PackageStarting(const PackageStep& step) override;
  void PackageProgress(std::uint64_t done, std::uint64_t total) override;
  void InstalledVersionRead(PackedVersion version) override;

  // PackageApplierPort: m_applier's work on the work thread.
  bool Apply(const PackageStep& step, const PackageProgressHook& progress) override;

  // PackageFeedPort: m_feed's reading and waiting on the work thread, with
  // Exit answering: it stops the download, and the window closes once the
  // run is over.
  std::optional<std::int32_t> Plan(const std::string& gameDir, PackedVersion installed,
                                   std::int32_t firstBuild) override;
  void Start() override;
  bool WaitFor(const PackageStep& step) override;
  bool Stopped() const override { return m_feed->Stopped(); }
  // Runs work on the work thread with Exit enabled.
  void RunCancellable(const std::function<void()>& work);

  // On the window's thread: the percentage at the end of the patch line,
  // once the package has taken longer than a second.
  void ShowProgress(std::uint64_t done, std::uint64_t total);

  ui::CWorkThread m_work;
  ui::CWorkThreadMessages m_applierMessages;  // the core applier's boxes
  CorePackageApplier m_coreApplier;
  PackageApplierPort& m_applier;
  PresenceMarkerProbe m_markers;
  std::optional<GameRepairRequest> m_repair;
  FeedSettings m_feedSettings;
  CFeedPackageSource* m_feed = nullptr;  // during a run that reads a feed
  bool m_bCancellable = false;           // Exit stops the download under way
  bool m_bExitRequested = false;         // and the window closes after the run
  bool m_bRunning = false;               // inside OnOK
  std::string m_strPackageLine;          // the patch line of the package being applied
  std::chrono::steady_clock::time_point m_packageStart;
};

}  // namespace velmora
