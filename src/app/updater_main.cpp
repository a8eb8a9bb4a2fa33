#include "app/updater_main.h"

#include "app/updater_app.h"

namespace velmora {

// The program's one application object.
CUpdaterApp theApp;

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options) {
  theApp.SetApplyOptions(&options);
  const int status = theApp.RunStartup(host);
  theApp.SetApplyOptions(nullptr);
  return status;
}

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options, const GameRepairRequest& repair) {
  theApp.SetRepairRequest(&repair);
  const int status = RunUpdater(host, options);
  theApp.SetRepairRequest(nullptr);
  return status;
}

}  // namespace velmora
