#include "app/updater_main.h"

#include "app/updater_app.h"

namespace velmora {

// The program's one application object.
CUpdaterApp theApp;

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options) {
  return RunUpdater(host, options, FeedSettings{});
}

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options, const FeedSettings& feed) {
  theApp.SetApplyOptions(&options);
  theApp.SetFeed(&feed);
  const int status = theApp.RunStartup(host);
  theApp.SetApplyOptions(nullptr);
  theApp.SetFeed(nullptr);
  return status;
}

}  // namespace velmora
