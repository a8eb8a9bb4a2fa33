// Fixtures for the patch tests: the shared scratch folder and whole-file
// helpers, package bytes as files and text, and a snapshot of a folder tree
// to show that nothing was touched.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "patch/package_error.h"
#include "patch/package_writer.h"
#include "support/scratch_folder.h"

namespace velmora {
// Readable failure output for error values.
inline void PrintTo(const PackageError& error, std::ostream* os) {
  *os << "{kind " << static_cast<int>(error.kind) << ", package \"" << error.package
      << "\", path \"" << error.path << "\", system " << static_cast<int>(error.system.source)
      << "/" << error.system.code << "}";
}
}  // namespace velmora

namespace velmora::test {

inline void WriteBytes(const std::filesystem::path& path, const ByteVector& bytes) {
  WriteBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Every entry below root: relative path -> content ("<dir>" for folders).
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot Snapshot(const std::filesystem::path& root) {
  TreeSnapshot tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    tree[relative] = entry.is_directory() ? std::string("<dir>") : ReadBytes(entry.path());
  }
  return tree;
}

inline std::string AsText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace velmora::test
