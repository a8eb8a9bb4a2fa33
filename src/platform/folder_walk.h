// What a folder holds and what a path is, without following links: the
// checker compares an installed game with its manifest entry by entry, and
// the publisher reads a whole tree, both in tree order (folder_walk.cpp).
// Paths as for platform::File.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

enum class EntryKind { kFile, kFolder, kLink, kOther };

struct PathStatus {
  EntryKind kind = EntryKind::kOther;
  std::uint64_t size = 0;
  // The last change of the content, in the system's own units: only ever
  // compared with another reading of the same file.
  std::int64_t changed = 0;
  bool operator==(const PathStatus&) const = default;
};

// The status of the entry at path itself (a link is a link); nullopt when
// there is none or it cannot be read.
std::optional<PathStatus> StatusOf(const std::string& path);

struct FolderEntry {
  std::string name;  // one component, as the system spells it
  EntryKind kind = EntryKind::kOther;
};

// The entries of the folder at path, "." and ".." left out, in no order;
// false when it cannot be read.
bool ListFolder(const std::string& path, std::vector<FolderEntry>* entries);

// Names (components separated by '/') compared component by component,
// each by its bytes: the order in which a walk that sorts every folder
// meets the files.
std::strong_ordering CompareTreeOrder(std::string_view a, std::string_view b);

// Every entry below a root that is not a folder, as a '/'-separated name,
// in tree order; folders are entered, links are not followed. Holds one
// sorted listing per folder level.
class TreeWalk {
 public:
  // root with a separator at its end.
  explicit TreeWalk(std::string root);
  // The next entry, or false at the end. Folders that cannot be read are
  // passed over.
  bool Next(std::string* name, EntryKind* kind);

 private:
  struct Level {
    std::string prefix;  // the level's name with a '/' at its end, or empty
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
  };
  void Enter(const std::string& prefix);
  std::string m_root;
  std::vector<Level> m_levels;
};

}  // namespace velmora::platform
