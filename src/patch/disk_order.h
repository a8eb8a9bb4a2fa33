// The order in which a package's changes reach the disk, the same for both
// formats: every file the new version vouches for, and every folder that
// got a new entry, is on the disk before the settings file takes the old
// one's place, so that a power cut never leaves the new version recorded
// over files that were still in the cache; then the settings file's own
// rename is. The waits for the disk are batched: one flush of everything
// noted so far (SyncPaths), not one per file.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "patch/package_error.h"

namespace velmora {

namespace platform {
class StagedFile;
}

class DiskOrder {
 public:
  // recordsVersion: whether the package writes the settings file; without
  // it nothing vouches for the files, and nothing is noted or flushed.
  explicit DiskOrder(bool recordsVersion) : m_recordsVersion(recordsVersion) {}

  // A file was written, or a folder got a new entry: shown is its path as
  // messages give it, system the same in the system's form.
  void Written(const std::string& shown, const std::string& system);
  // A file got a new name below the game folder (it was created or renamed
  // there): the game folder and each folder of name on the way (the text
  // before each '/' of the Name) may have new entries. name starts at
  // nameStart in both shown and system.
  void NewEntry(const std::string& name, const std::string& shown, const std::string& system,
                std::size_t nameStart);
  // Puts everything noted on the disk; the package stops at the first path
  // that cannot be, with the write-failure text of that path.
  std::optional<PackageError> Flush(const std::string& package);
  // The settings file, built and finished: everything noted (the settings
  // file's own bytes included) goes on the disk, then it is renamed over
  // the old one and its folder flushed. shown is the settings file's path
  // as messages give it.
  std::optional<PackageError> PlaceVersion(platform::StagedFile& settings,
                                           const std::string& package, const std::string& shown);

 private:
  bool m_recordsVersion;
  std::set<std::string> m_seen;
  std::vector<std::pair<std::string, std::string>> m_paths;  // shown, system
};

}  // namespace velmora
