// velmora-patch version [GAME_DIR]: the installed version, read the way the
// updater's dialog reads it.
#include <cstdio>
#include <optional>
#include <string>

#include "app/update_run.h"
#include "commands.h"
#include "install/settings.h"
#include "output.h"

namespace velmora::tool {

int RunVersion(const Args& args) {
  if (args.size() > 1) return UsageError("'version' takes at most one GAME_DIR");
  // No GAME_DIR is an empty directory text, which means the current directory.
  const std::string gameDir = args.empty() ? std::string() : args.front();
  const std::optional<PackedVersion> installed = ReadInstalledVersion(gameDir);
  if (!installed) {
    PrintPlayerText(kNoVersionText);
    return 1;
  }
  PrintResult(installed->ToDisplay());
  return 0;
}

}  // namespace velmora::tool
