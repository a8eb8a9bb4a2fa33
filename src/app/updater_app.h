// The updater's application object: keeps a second installer from running
// in the same session, then shows the main dialog until it is closed.
#pragma once

#include <optional>
#include <utility>

#include "patch/apply_options.h"
#include "run/feed_update.h"
#include "run/game_repair_run.h"
#include "run/installer_guard.h"
#include "ui/win_app.h"

namespace velmora {

class CUpdaterApp : public ui::CWinApp {
 public:
  // options: how the dialog's update run applies packages (a keyed build's
  // keys among them); there is no application object without them.
  explicit CUpdaterApp(ApplyOptions options) : m_applyOptions(std::move(options)) {}
  // feed: the release feed the dialog reads (none: an empty address);
  // repair: where its 修复 fetches from (none: a window without it).
  CUpdaterApp(ApplyOptions options, FeedSettings feed, std::optional<GameRepairRequest> repair)
      : m_applyOptions(std::move(options)), m_feed(std::move(feed)), m_repair(std::move(repair)) {}
  ~CUpdaterApp() override;

  // Always false: the program ends when the start-up is over.
  bool InitInstance() override;

 private:
  const ApplyOptions m_applyOptions;
  const FeedSettings m_feed;
  const std::optional<GameRepairRequest> m_repair;
};

}  // namespace velmora
