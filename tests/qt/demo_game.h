// Reading and writing the files of the demo game (demo/demo_game.h) that
// the window tests run the updater on.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "demo/demo_game.h"

namespace velmora::test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every game file below dir with its content; the packages left out.
inline std::map<std::string, std::string> DemoGameFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".vlmr") continue;
    files[fs::relative(entry.path(), dir).generic_string()] = ReadAll(entry.path());
  }
  return files;
}

}  // namespace velmora::test
