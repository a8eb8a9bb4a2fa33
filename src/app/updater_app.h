// The updater's application object: keeps a second installer from running
// in the same session, then shows the main dialog until it is closed.
#pragma once

#include <utility>

#include "patch/apply_options.h"
#include "run/feed_update.h"
#include "run/installer_guard.h"
#include "ui/win_app.h"

namespace velmora {

class CUpdaterApp : public ui::CWinApp {
 public:
  // options: how the dialog's update run applies packages (a keyed build's
  // keys among them); there is no application object without them. feed:
  // the release feed the dialog reads (none: an empty address).
  explicit CUpdaterApp(ApplyOptions options, FeedSettings feed = {})
      : m_applyOptions(std::move(options)), m_feed(std::move(feed)) {}
  ~CUpdaterApp() override;

  // Always false: the program ends when the start-up is over.
  bool InitInstance() override;

 private:
  const ApplyOptions m_applyOptions;
  const FeedSettings m_feed;
};

}  // namespace velmora
