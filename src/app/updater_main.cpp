#include "app/updater_main.h"

#include "app/updater_app.h"

namespace velmora {

// The program's one application object.
CUpdaterApp theApp;

int RunUpdater(ui::DialogHost& host, PublisherKeys keys) {
  theApp.SetPublisherKeys(std::move(keys));
  return theApp.RunStartup(host);
}

}  // namespace velmora
