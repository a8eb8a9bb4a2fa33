#include "app/updater_main.h"

#include <optional>

#include "app/updater_app.h"
#include "platform/processors.h"

namespace velmora {

// The program's one application object.
CUpdaterApp theApp;

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options) {
  // A build with keys and a release folder of its own can check and
  // repair; any other has the window it always had.
  std::optional<GameRepairRequest> repair;
  if (!options.Keys().IsEmpty() && VELMORA_FEED_URL[0] != '\0' &&
      theApp.RepairRequest() == nullptr) {
    repair.emplace();
    repair->feedUrl = VELMORA_FEED_URL;
    repair->keys = options.Keys();
    repair->game = VELMORA_GAME_ID;
    repair->threads = platform::UsableProcessorCount();
    theApp.SetRepairRequest(&*repair);
  }
  theApp.SetApplyOptions(&options);
  const int status = theApp.RunStartup(host);
  theApp.SetApplyOptions(nullptr);
  if (repair) theApp.SetRepairRequest(nullptr);
  return status;
}

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options, const GameRepairRequest& repair) {
  theApp.SetRepairRequest(&repair);
  const int status = RunUpdater(host, options);
  theApp.SetRepairRequest(nullptr);
  return status;
}

}  // namespace velmora
