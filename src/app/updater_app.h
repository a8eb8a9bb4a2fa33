// The updater's application object: keeps a second installer from running
// in the same session, then shows the main dialog until it is closed.
#pragma once

#include "run/game_repair_run.h"
#include "run/installer_guard.h"
#include "patch/apply_options.h"
#include "run/feed_update.h"
#include "ui/win_app.h"

namespace velmora {

class CUpdaterApp : public ui::CWinApp {
 public:
  CUpdaterApp() = default;
  ~CUpdaterApp() override;

  // Always false: the program ends when the start-up is over.
  bool InitInstance() override;

  // How the dialog's update run applies packages; must outlive the
  // start-up, which refuses to show the dialog without them.
  void SetApplyOptions(const ApplyOptions* options) { m_pApplyOptions = options; }
  // Where the dialog's 修复 fetches from; nullptr: a window without it.
  void SetRepairRequest(const GameRepairRequest* repair) { m_pRepair = repair; }
  // The release feed the dialog reads; none when not set.
  void SetFeed(const FeedSettings* feed) { m_pFeed = feed; }

 private:
  const ApplyOptions* m_pApplyOptions = nullptr;
  const GameRepairRequest* m_pRepair = nullptr;
  const FeedSettings* m_pFeed = nullptr;
};

}  // namespace velmora
