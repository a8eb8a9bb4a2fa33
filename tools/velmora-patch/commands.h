// Subcommands of velmora-patch. Each takes the arguments after its own name
// and returns the process's exit status: 0 success, 1 failure, 2 usage;
// `update` has 3 for nothing found, and an interrupted `update` or `apply`
// ends with 130 (console/interrupt.h).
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

inline constexpr int kUsageStatus = 2;

// Prints problem on standard error and returns kUsageStatus; the command's
// usage lines follow it once the command has returned.
int UsageError(const std::string& problem);

}  // namespace velmora::tool
