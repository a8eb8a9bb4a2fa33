#include "app/updater_main.h"

#include "app/updater_app.h"

namespace velmora {

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options) {
  return RunUpdater(host, options, FeedSettings{});
}

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options, const FeedSettings& feed) {
  // The program's one application object, made when its options are known
  // rather than before the entry, so that nothing hands them over later.
  CUpdaterApp app(options, feed);
  return app.RunStartup(host);
}

}  // namespace velmora
