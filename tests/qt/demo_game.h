// A small game folder at version 1.2.5 with the packages 1.2.6 (bzip2) and
// 1.2.7 (LZO1X), which patch one file in place, add another and record the
// new version in the settings file, as a publisher's packages do.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "patch/package_writer.h"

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

inline std::string Settings(const char* version) {
  return std::string("[Setting]\r\nVersion=") + version + "\r\n";
}

// Offset 6 of the config holds the map name: "map=" + 3 letters.
inline constexpr const char* kConfig125 = "speed=1\nmap=old\n";
inline constexpr const char* kConfig127 = "speed=1\nmap=new\nsound=on\n";

inline void WriteDemoGame(const fs::path& dir) {
  WriteAll(dir / "var/kiv/update.ini", Settings("1.2.5"));
  WriteAll(dir / "data/config.txt", kConfig125);
  const fs::path kiv = dir / "var/kiv";
  PackageWriter(PackedVersion::FromParts(1, 2, 6))
      .Modify("data/config.txt", 16, {{12, Bytes("new")}})
      .Add("data/maps/harbour.map", Bytes("harbour 1"))
      .Add("var/kiv/update.ini", Bytes(Settings("1.2.6")))
      .WriteFile((kiv / "patch1.2.6.vlmr").string());
  PackageWriter(PackedVersion::FromParts(1, 2, 7))
      .Lzo1x()
      .Modify("data/config.txt", 25, {{16, Bytes("sound=on\n")}})
      .Add("data/maps/harbour.map", Bytes("harbour 2"))
      .Add("var/kiv/update.ini", Bytes(Settings("1.2.7")))
      .WriteFile((kiv / "patch1.2.7.vlmr").string());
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

inline std::map<std::string, std::string> UpdatedDemoGameFiles() {
  return {{"data/config.txt", kConfig127},
          {"data/maps/harbour.map", "harbour 2"},
          {"var/kiv/update.ini", Settings("1.2.7")}};
}

}  // namespace velmora::test
