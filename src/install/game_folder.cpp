#include "install/game_folder.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "install/packed_version.h"
#include "platform/file.h"

namespace velmora {

std::string GameFolder::PackageLookupPath(std::uint32_t major, std::uint32_t minor,
                                          std::int64_t build) const {
  return Joined("/var/kiv/" + PackageFileName(major, minor, build));
}

std::vector<std::uint32_t> GameFolder::PackageBuildsAfter(std::uint32_t major, std::uint32_t minor,
                                                          std::int64_t after) const {
  // Listed rather than probed: a gap may be followed by any build up to
  // 65535, and one listing costs less than that many look-ups.
  const std::string folder = Joined("/var/kiv/");
  std::vector<std::uint32_t> builds;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::u8string(folder.begin(), folder.end()), ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    PackedVersion version;
    if (!VersionFromPackageFileName(std::string(name.begin(), name.end()), &version)) continue;
    if (version.Major() != major || version.Minor() != minor || version.Build() <= after) continue;
    builds.push_back(version.Build());
  }
  std::sort(builds.begin(), builds.end());
  return builds;
}

std::string GameFolder::Joined(std::string_view tail) const {
  std::string path = m_directory;
  path.append(tail);
  return path;
}

namespace {

constexpr std::string_view kSettingsFileSuffix = "\\var\\kiv\\update.ini";

}  // namespace

std::string GameFolder::DirectoryWithSeparator() const {
  const char separator = platform::DirectorySeparator();
  if (!m_directory.empty() && m_directory.back() == separator) return m_directory;
  return Joined(std::string_view(&separator, 1));
}

std::string GameFolder::PackageDirectory() const {
  return GameFolder(DirectoryWithSeparator()).Joined("var/kiv/");
}

std::string GameFolder::SettingsFile() const {
  return Joined(platform::SystemSeparators(kSettingsFileSuffix));
}

bool GameFolder::IsSettingsFileName(std::string_view name) {
  // Compared component by component, the way the file systems take a
  // name: empty components ("var//kiv") and "." ones ("./var") are no step
  // at all, and Windows drops the dots and spaces that end a component
  // ("update.ini."). Packages are made on one system and applied on
  // another, so every spelling that reaches the file on either counts.
  static constexpr std::string_view kComponents[] = {"var", "kiv", "update.ini"};
  std::size_t matched = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (matched == std::size(kComponents) || part.size() != kComponents[matched].size()) {
      return false;
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kComponents[matched][i]) return false;
    }
    ++matched;
  }
  return matched == std::size(kComponents);
}

}  // namespace velmora
