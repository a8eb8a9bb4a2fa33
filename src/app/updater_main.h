// The one entry of the updater for every host: each platform's main()
// builds its host and calls RunUpdater.
#pragma once

#include "patch/signature.h"
#include "ui/dialog_host.h"

namespace velmora {

// Runs the start-up of the program's application object on host and
// returns the process's exit status (0). With keys (a keyed build), only
// packages signed by one of them are applied.
int RunUpdater(ui::DialogHost& host, PublisherKeys keys = {});

}  // namespace velmora
