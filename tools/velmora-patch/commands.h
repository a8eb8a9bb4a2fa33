// Subcommands of velmora-patch. Each takes the arguments after its own name
// and returns the process's exit status, one of kExitStatuses; an
// interrupted `update` or `apply` ends with 130 (console/interrupt.h).
#pragma once

#include <string>

#include "options.h"

namespace velmora::tool {

int RunUpdate(const Args& args);
int RunApply(const Args& args);
int RunInspect(const Args& args);
int RunVersion(const Args& args);
int RunHoldMarker(const Args& args);
int RunCreate(const Args& args);
int RunDiff(const Args& args);
int RunKeygen(const Args& args);
int RunSign(const Args& args);
int RunVerify(const Args& args);
int RunPublish(const Args& args);
int RunCheck(const Args& args);
int RunRepair(const Args& args);

// Each command's usage and options, beside its Run function; the usage
// text is made from these alone.
extern const CommandSpec kUpdateCommand;
extern const CommandSpec kApplyCommand;
extern const CommandSpec kInspectCommand;
extern const CommandSpec kVersionCommand;
extern const CommandSpec kHoldMarkerCommand;
extern const CommandSpec kCreateCommand;
extern const CommandSpec kDiffCommand;
extern const CommandSpec kKeygenCommand;
extern const CommandSpec kSignCommand;
extern const CommandSpec kVerifyCommand;
extern const CommandSpec kPublishCommand;
extern const CommandSpec kCheckCommand;
extern const CommandSpec kRepairCommand;

inline constexpr int kFailedStatus = 1;
inline constexpr int kUsageStatus = 2;
// `update` only: no package was found.
inline constexpr int kNothingFoundStatus = 3;
// `update` only: the game or another updater runs; nothing was touched, and
// a script may wait and try again.
inline constexpr int kBusyStatus = 4;
// `update` only: a package is missing, and the packages after it were left.
inline constexpr int kGapStatus = 5;

struct ExitStatus {
  const char* status;  // "130"; a text, for the one line that names two
  const char* meaning;
  // The commands that end with it, separated by spaces; empty for all.
  const char* commands = "";
};

// Every exit status of the tool, as --help and README list them.
inline constexpr ExitStatus kExitStatuses[] = {
    {"0", "done (`update`: every package found was applied; `verify`: a valid signature)"},
    {"1",
     "failed: a package failed, was refused or could not be downloaded, a file could not be "
     "read or written, `verify` found no valid signature"},
    {"2", "usage error; the problem and the command's usage are printed"},
    {"3", "`update` only: no package was found (nothing to do)", "update"},
    {"4",
     "`update`, `check` and `repair`: the game or another updater runs; nothing was touched "
     "(wait and try again)",
     "update check repair"},
    {"5",
     "`update` only: a package is missing; the packages before it were applied, those after it "
     "were left",
     "update"},
    {"130", "`update` or `apply` interrupted with Ctrl-C (143: SIGTERM on Linux)", "update apply"},
};

// Prints problem on standard error and returns kUsageStatus; the command's
// usage lines follow it once the command has returned.
int UsageError(const std::string& problem);

}  // namespace velmora::tool
