#include <fstream>
#include <set>
#include <string>

#include "programs_here.h"

namespace velmora::test {

// The process's own map names each file it has mapped, the program first.
std::vector<std::filesystem::path> ProgramsHere() {
  std::vector<std::filesystem::path> programs{std::filesystem::read_symlink("/proc/self/exe")};
  std::set<std::string> seen;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") == std::string::npos || !seen.insert(path).second) continue;
    programs.emplace_back(path);
  }
  return programs;
}

}  // namespace velmora::test
