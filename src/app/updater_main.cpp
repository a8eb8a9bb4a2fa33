#include "app/updater_main.h"

#include <optional>

#include "app/updater_app.h"
#include "platform/processors.h"

namespace velmora {

// The program's one application object.
CUpdaterApp theApp;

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
    theApp.SetRepairRequest(&*repair);
  }
  theApp.SetApplyOptions(&options);
  theApp.SetFeed(&feed);
  const int status = theApp.RunStartup(host);
  theApp.SetApplyOptions(nullptr);
  theApp.SetFeed(nullptr);
  if (repair) theApp.SetRepairRequest(nullptr);
  return status;
}

}  // namespace velmora
