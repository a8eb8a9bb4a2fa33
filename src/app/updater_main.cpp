#include "app/updater_main.h"

#include <optional>

#include "app/updater_app.h"
#include "platform/processors.h"

namespace velmora {

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options) {
  return RunUpdater(host, options, FeedSettings{});
}

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options, const FeedSettings& feed) {
  // A window that reads a feed it can check can check and repair from the
  // same release folder; any other has the window it always had.
  std::optional<GameRepairRequest> repair;
  if (!feed.url.empty() && !feed.keys.IsEmpty()) {
    repair.emplace();
    repair->feedUrl = feed.url;
    repair->keys = feed.keys;
    repair->game = feed.game;
    repair->extraCaFile = feed.extraCaFile;
    repair->threads = platform::UsableProcessorCount();
  }
  // The program's one application object, made when its options are known
  // rather than before the entry, so that nothing hands them over later.
  CUpdaterApp app(options, feed, std::move(repair));
  return app.RunStartup(host);
}

}  // namespace velmora
