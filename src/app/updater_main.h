// The one entry of the updater for every host: each platform's main()
// builds its host and calls RunUpdater.
#pragma once

#include "patch/apply_options.h"
#include "run/feed_update.h"
#include "ui/dialog_host.h"

namespace velmora {

// Runs the start-up of the program's application object on host and
// returns the process's exit status (0). Packages are applied with options
// (a keyed build's keys among them).
int RunUpdater(ui::DialogHost& host, const ApplyOptions& options);
// The same with the release feed the window reads (FeedOfBuild); with
// keys and a feed, the window's 修复 checks and repairs from its folder.
int RunUpdater(ui::DialogHost& host, const ApplyOptions& options, const FeedSettings& feed);

}  // namespace velmora
