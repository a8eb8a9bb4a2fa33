#include "install/game_folder.h"

#include "install/packed_version.h"

namespace velmora {

std::string GameFolder::PackageLookupPath(std::uint32_t major, std::uint32_t minor,
                                          std::int64_t build) const {
  return m_directory + "/var/kiv/" + PackageFileName(major, minor, build);
}

std::string GameFolder::DirectoryWithSeparator() const {
  std::string directory = m_directory;
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  return directory;
}

std::string GameFolder::PackageDirectory() const { return DirectoryWithSeparator() + "var/kiv/"; }

std::string GameFolder::SettingsFile() const { return m_directory + "\\var\\kiv\\update.ini"; }

}  // namespace velmora
