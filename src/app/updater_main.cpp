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

}  // namespace velmora
