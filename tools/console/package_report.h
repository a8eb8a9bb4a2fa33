// How the commands that read packages (apply, inspect) tell what stopped
// one: the player's text, as the updater shows it, then the system's reason
// where a system call failed.
#pragma once

#include <string>
#include <vector>

#include "patch/package_check.h"
#include "patch/package_error.h"

namespace velmora::tool {

// Writes error to standard error: the player's text, or a line of the
// tool's own for a package that could not be read whole (the updater leaves
// that one to its summary), then "velmora-patch: PATH: REASON" when the
// system gave a reason.
void ReportPackageError(const PackageError& error);

// What a dry run found the package would write, one result line each:
// "PACKAGE: would modify NAME (to N bytes)", "PACKAGE: would add NAME (N bytes)".
void PrintPlannedWrites(const std::string& package, const std::vector<PlannedWrite>& writes);

}  // namespace velmora::tool
