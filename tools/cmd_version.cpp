// velmora-patch version [GAME_DIR]: the installed version, read the way the
// updater's dialog reads it.
#include <cstdio>
#include <string>

#include "commands.h"
#include "install/packed_version.h"
#include "install/settings.h"

namespace velmora::tool {

int RunVersion(const Args& args) {
  if (args.size() > 1) return UsageError("'version' takes at most one GAME_DIR");
  // No GAME_DIR is an empty directory text, which means the current directory.
  const std::string gameDir = args.empty() ? std::string() : args.front();
  const std::string value = ReadSetting(gameDir, "Version", "");
  if (value.empty()) {
    std::fputs("你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！\n", stderr);
    return 1;
  }
  std::printf("%s\n", ParseVersion(value).ToDisplay().c_str());
  return 0;
}

}  // namespace velmora::tool
