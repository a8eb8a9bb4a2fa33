// Targets that take no more data, for write failures under Wine: the full
// device of the Linux side (Z:\dev\full), and a small file system that
// scripts/test-windows mounts and fills when it may (VELMORA_FULL_DISK,
// its Linux path). On a full file system the file is created and accepts
// buffered writes; only the flush and the close find out.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/file.h"

namespace velmora::test {

inline constexpr const char* kFullDevice = "Z:\\dev\\full";

inline bool HaveFullDevice() {
  return platform::File::Open(kFullDevice, platform::File::Mode::kReadWrite) != nullptr;
}

// The full file system's folder as a Windows path, or nullopt.
inline std::optional<std::string> FullDisk() {
  char buffer[4096] = {};
  const DWORD length = GetEnvironmentVariableA("VELMORA_FULL_DISK", buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer || buffer[0] != '/') return std::nullopt;
  std::string path = "Z:" + std::string(buffer, length);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return path;
}

// The folder that scripts/test-windows prepares with a game folder holding
// a FIFO (game\fifo.dat), a link out of it (game\out.dat, to outside.dat
// beside game) and one inside (game\in.dat, to game\real.dat), a folder
// link out (game\data, to outside-folder beside game) and one inside
// (game\inside, to game\real-folder), as a Windows path ending in '\';
// nullopt without it.
inline std::optional<std::string> SpecialFiles() {
  char buffer[4096] = {};
  const DWORD length = GetEnvironmentVariableA("VELMORA_SPECIAL_FILES", buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer || buffer[0] != '/') return std::nullopt;
  std::string path = "Z:" + std::string(buffer, length) + "\\";
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return path;
}

}  // namespace velmora::test
