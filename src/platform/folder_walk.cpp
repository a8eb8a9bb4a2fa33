// The tree order and its walk, alike on every system; the listing itself is
// in the platform twins.
#include "platform/folder_walk.h"

#include <algorithm>

#include "platform/file.h"

namespace velmora::platform {

std::strong_ordering CompareTreeOrder(std::string_view a, std::string_view b) {
  while (true) {
    const std::size_t aEnd = std::min(a.find('/'), a.size());
    const std::size_t bEnd = std::min(b.find('/'), b.size());
    const std::string_view aPart = a.substr(0, aEnd);
    const std::string_view bPart = b.substr(0, bEnd);
    if (const auto order = aPart.compare(bPart); order != 0) {
      return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    const bool aLast = aEnd == a.size();
    const bool bLast = bEnd == b.size();
    if (aLast || bLast) {
      if (aLast && bLast) return std::strong_ordering::equal;
      return aLast ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    a.remove_prefix(aEnd + 1);
    b.remove_prefix(bEnd + 1);
  }
}

TreeWalk::TreeWalk(std::string root) : m_root(std::move(root)) { Enter(""); }

void TreeWalk::Enter(const std::string& prefix) {
  Level level{prefix, {}, 0};
  ListFolder(m_root + SystemSeparators(prefix), &level.entries);
  std::sort(level.entries.begin(), level.entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  m_levels.push_back(std::move(level));
}

bool TreeWalk::Next(std::string* name, EntryKind* kind) {
  while (!m_levels.empty()) {
    Level& level = m_levels.back();
    if (level.next == level.entries.size()) {
      m_levels.pop_back();
      continue;
    }
    const FolderEntry& entry = level.entries[level.next++];
    std::string full = level.prefix + entry.name;
    if (entry.kind == EntryKind::kFolder) {
      Enter(full + "/");
      continue;
    }
    *name = std::move(full);
    *kind = entry.kind;
    return true;
  }
  return false;
}

}  // namespace velmora::platform
