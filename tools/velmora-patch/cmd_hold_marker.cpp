// `velmora-patch hold-marker` holds a presence marker until standard
// input ends or the process is interrupted, to stand in for the game's
// runner and launcher (or a second installer) by hand and in tests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands.h"
#include "console/console_text.h"
#include "options.h"
#include "console/output.h"
#include "platform/presence_marker.h"

namespace velmora::tool {

namespace {

// Ending the process gives up the marker like any other end would; nothing
// else is left to clean up.
extern "C" void StopHolding(int) { std::_Exit(0); }

}  // namespace

const CommandSpec kHoldMarkerCommand{
    .name = "hold-marker", .run = RunHoldMarker, .operands = "NAME"};

int RunHoldMarker(const Args& args) {
  ReadOptions options;
  if (auto problem = ReadCommandLine(kHoldMarkerCommand, args, &options)) {
    return UsageError(*problem);
  }
  if (options.Positional().size() != 1) return UsageError("'hold-marker' takes one NAME");
  const std::string& name = options.Positional().front();
  // From the start, so that no stop request can end the process abnormally.
  std::signal(SIGINT, StopHolding);
  std::signal(SIGTERM, StopHolding);
  platform::PresenceMarker::CreateResult result{};
  const std::unique_ptr<platform::PresenceMarker> marker =
      platform::PresenceMarker::Create(name, &result);
  if (!marker) {
    PrintDiagnostic("cannot create the marker '" + Shown(name) + "'");
    return 1;
  }
  if (result == platform::PresenceMarker::CreateResult::kAlreadyHeld)
    PrintDiagnostic("'" + Shown(name) + "' was held already; holding it too");
  PrintResult("holding " + Shown(name));
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}

}  // namespace velmora::tool
