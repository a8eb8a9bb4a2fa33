// `velmora-patch version` prints the installed version, read the way the
// updater's dialog reads it.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "run/update_run.h"
#include "commands.h"
#include "console/console_text.h"
#include "install/settings.h"
#include "options.h"
#include "console/output.h"
#include "publish/publish.h"

namespace velmora::tool {

const CommandSpec kVersionCommand{.name = "version", .run = RunVersion, .operands = "[GAME_DIR]"};

int RunVersion(const Args& arguments) {
  ReadOptions options;
  if (auto problem = ReadCommandLine(kVersionCommand, arguments, &options)) {
    return UsageError(*problem);
  }
  const std::vector<std::string>& args = options.Positional();
  if (args.size() > 1) return UsageError("'version' takes at most one GAME_DIR");
  // No GAME_DIR is an empty directory text, which means the current
  // directory. A given one is made absolute first, as `update` does: the
  // settings reader takes any text shorter than 3 bytes for the current
  // directory (the dialog's "C:"), which would answer "g" or ".." with the
  // version of the wrong folder.
  std::string gameDir;
  if (!args.empty()) {
    if (args.front().empty()) return UsageError("GAME_DIR is empty");
    std::error_code error;
    const std::filesystem::path absolute =
        std::filesystem::absolute(PathFromUtf8(args.front()), error);
    if (error) {
      PrintDiagnostic(Shown(args.front()) + ": " + error.message());
      return 1;
    }
    gameDir = Utf8FromPath(absolute);
  }
  const std::optional<PackedVersion> installed = ReadInstalledVersion(gameDir);
  if (!installed) {
    PrintPlayerText(kNoVersionText);
    return 1;
  }
  PrintResult(installed->ToDisplay());
  return 0;
}

}  // namespace velmora::tool
