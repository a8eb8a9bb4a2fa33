// Format-2 packages for `diff --delta` and `create` with `delta` entries:
// each changed file matched against its old version, new files whole, the
// settings file last, the matching spread over every core.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "publish/publish.h"

namespace velmora::tool {

class Package2Builder {
 public:
  // Loads the signing key of options first (std::runtime_error), so that a
  // missing or wrong key stops the command before any content is read.
  explicit Package2Builder(const PublishOptions& options);

  // A DLTA section that turns the file at oldPath into the one at newPath.
  void AddDelta(const std::string& name, std::filesystem::path oldPath,
                std::filesystem::path newPath);
  // A FILE section with the content of the file at path.
  void AddFile(const std::string& name, std::filesystem::path path);
  std::size_t SectionCount() const { return m_entries.size(); }
  // Where sections and compressed bodies too large to hold go, in a
  // temporary file that no path leads to (default: the system's temporary
  // folder).
  void SpillTo(std::filesystem::path folder) { m_spillFolder = std::move(folder); }

  // Reads and matches every entry (large files one after the other on
  // every core, small ones side by side, one core each), prints a line per
  // section in order, and returns the complete package file, signed when
  // options asked for it. Throws std::runtime_error naming a file that
  // cannot be read, or two entries whose Names reach one file.
  std::vector<std::uint8_t> Finish();
  std::optional<KeyId> SigningKeyId() const;

 private:
  struct Entry {
    std::string name;
    std::optional<std::filesystem::path> oldPath;  // none for a FILE section
    std::filesystem::path newPath;
  };
  std::optional<SecretKey> m_signingKey;
  PublishOptions m_options;
  std::vector<Entry> m_entries;
  std::filesystem::path m_spillFolder = std::filesystem::temp_directory_path();
  // What is left of the bytes of sections that may stay in memory.
  std::atomic<std::uint64_t> m_heldSections{0};
};

}  // namespace velmora::tool
