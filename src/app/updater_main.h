// The one entry of the updater for every host: each platform's main()
// builds its host and calls RunUpdater.
#pragma once

#include "patch/apply_options.h"
#include "run/game_repair_run.h"
#include "ui/dialog_host.h"

namespace velmora {

// Runs the start-up of the program's application object on host and
// returns the process's exit status (0). Packages are applied with options
// (a keyed build's keys among them).
int RunUpdater(ui::DialogHost& host, const ApplyOptions& options);
// As above, with the 修复 button fetching as repair says (its release
// folder, keys and game; the game directory is the window's).
int RunUpdater(ui::DialogHost& host, const ApplyOptions& options, const GameRepairRequest& repair);

}  // namespace velmora
