/*
 * Collects the paths an update touches and syncs them to disk before the settings file is renamed
 * into place, so the new settings do not become durable ahead of the content they follow. Written
 * and NewEntry queue paths, Flush syncs the queue, and PlaceVersion runs last: flush, rename, then
 * sync of the folder.
 */
#include "patch/disk_order.h"

#include "platform/file.h"

namespace velmora {

void DiskOrder::Written(const std::string& shown, const std::string& system) {
  // Without m_recordsVersion nothing is queued, so Flush has nothing to sync.
  if (m_recordsVersion && m_seen.insert(system).second) m_paths.push_back({shown, system});
}

// Queues the folders whose listings may have changed, not the entry itself: name "a/b/c" under
// "root/" (nameStart 5) gives "root/", "root/a" and "root/a/b". The name must start at nameStart
// in both shown and system.
void DiskOrder::NewEntry(const std::string& name, const std::string& shown,
                         const std::string& system, std::size_t nameStart) {
  Written(shown.substr(0, nameStart), system.substr(0, nameStart));
  for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
    Written(shown.substr(0, nameStart + at), system.substr(0, nameStart + at));
  }
}

std::optional<PackageError> DiskOrder::Flush(const std::string& package) {
  if (m_paths.empty()) return std::nullopt;
  std::vector<std::string> system;
  for (const auto& path : m_paths) system.push_back(path.second);
  std::string failed;
  platform::SystemError error;
  const bool flushed = platform::SyncPaths(system, &failed, &error);
  // The queue is emptied on failure too; the copy is kept to turn the failed system path back into
  // its shown form.
  const std::vector<std::pair<std::string, std::string>> paths = std::move(m_paths);
  m_paths.clear();
  if (flushed) return std::nullopt;
  for (const auto& path : paths) {
    if (path.second == failed) {
      return PackageError{PackageErrorKind::kWriteFailed, package, path.first, error};
    }
  }
  return PackageError{PackageErrorKind::kWriteFailed, package, failed, error};
}

std::optional<PackageError> DiskOrder::PlaceVersion(platform::StagedFile& settings,
                                                    const std::string& package,
                                                    const std::string& shown) {
  // The settings file's own bytes are shown under its own name.
  Written(shown, settings.Path());
  if (std::optional<PackageError> error = Flush(package)) return error;
  platform::SystemError error;
  if (!settings.Place(&error)) {
    return PackageError{PackageErrorKind::kWriteFailed, package, shown, error};
  }
  // The folder is the one the rename went to, wherever a link led.
  const std::string& placed = settings.Destination();
  // "/a/s.ini" gives "/a", "/s.ini" gives "/", and a bare "s.ini" gives ".".
  const std::size_t cut = placed.find_last_of(platform::DirectorySeparator() == '/' ? "/" : "\\/");
  const std::string folder = cut == std::string::npos ? std::string(".")
                             : cut == 0               ? std::string("/")
                                                      : placed.substr(0, cut);
  if (!platform::SyncDirectory(folder, &error)) {
    const std::size_t shownCut = shown.find_last_of("\\/");
    return PackageError{PackageErrorKind::kWriteFailed, package,
                        shownCut == std::string::npos ? shown : shown.substr(0, shownCut), error};
  }
  return std::nullopt;
}

}  // namespace velmora
