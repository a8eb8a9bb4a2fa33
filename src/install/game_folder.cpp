#include "install/game_folder.h"

#include "install/packed_version.h"
#include "platform/file.h"

namespace velmora {

std::string GameFolder::PackageLookupPath(std::uint32_t major, std::uint32_t minor,
                                          std::int64_t build) const {
  return m_directory + "/var/kiv/" + PackageFileName(major, minor, build);
}

namespace {

constexpr std::string_view kSettingsFileSuffix = "\\var\\kiv\\update.ini";

}  // namespace

std::string GameFolder::DirectoryWithSeparator() const {
  const char separator = platform::DirectorySeparator();
  std::string directory = m_directory;
  if (directory.empty() || directory.back() != separator) directory += separator;
  return directory;
}

std::string GameFolder::PackageDirectory() const { return DirectoryWithSeparator() + "var/kiv/"; }

std::string GameFolder::SettingsFile() const {
  return m_directory + platform::SystemSeparators(kSettingsFileSuffix);
}

bool GameFolder::IsSettingsFileName(std::string_view name) {
  const std::string_view wanted = kSettingsFileSuffix.substr(1);
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted[i]) return false;
  }
  return true;
}

}  // namespace velmora
