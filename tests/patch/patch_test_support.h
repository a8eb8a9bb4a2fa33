// Fixtures for the patch tests: the shared scratch folder and whole-file
// helpers, package bytes as files and text, and a snapshot of a folder tree
// to show that nothing was touched.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "patch/package_writer.h"
#include "support/scratch_folder.h"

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
