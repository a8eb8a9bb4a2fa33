#include "app/updater_main.h"

#include "app/updater_app.h"

namespace velmora {

int RunUpdater(ui::DialogHost& host, const ApplyOptions& options) {
  // The program's one application object, made when its options are known
  // rather than before the entry, so that nothing hands them over later.
  CUpdaterApp app(options);
  return app.RunStartup(host);
}

}  // namespace velmora
