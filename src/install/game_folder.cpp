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

namespace {

// The upper-case letter NTFS compares a lower-case one as, for the scripts
// a game's files are named in; other code points stay.
char32_t UpperForFileNames(char32_t c) {
  const auto pairEvenUpper = [&](char32_t first, char32_t last) {
    return c >= first && c <= last && ((c - first) & 1) == 1;
  };
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (pairEvenUpper(0x100, 0x12F) || pairEvenUpper(0x132, 0x137) || pairEvenUpper(0x14A, 0x177)) {
    return c - 1;
  }
  if ((c >= 0x139 && c <= 0x148 && (c & 1) == 0) || (c >= 0x179 && c <= 0x17E && (c & 1) == 0)) {
    return c - 1;
  }
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (pairEvenUpper(0x460, 0x481) || pairEvenUpper(0x48A, 0x4BF) || pairEvenUpper(0x4D0, 0x52F)) {
    return c - 1;
  }
  if (c >= 0x4C1 && c <= 0x4CE && (c & 1) == 0) return c - 1;
  if (c == 0x4CF) return 0x4C0;
  if (c >= 0x561 && c <= 0x586) return c - 0x30;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

// Upper-cases part (UTF-8) into out; bytes that are no UTF-8 sequence are
// copied as they are.
void AppendUpper(std::string& out, std::string_view part) {
  for (std::size_t i = 0; i < part.size();) {
    const auto lead = static_cast<unsigned char>(part[i]);
    const std::size_t length = lead < 0x80          ? 1
                               : (lead >> 5) == 0x6 ? 2
                               : (lead >> 4) == 0xE ? 3
                                                    : 0;
    bool whole = length > 0 && i + length <= part.size();
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : (lead & 0x0F);
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(part[i + k]);
      whole = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!whole) {
      out.push_back(part[i++]);
      continue;
    }
    const char32_t upper = UpperForFileNames(c);
    if (upper < 0x80) {
      out.push_back(static_cast<char>(upper));
    } else if (upper < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (upper >> 6)));
      out.push_back(static_cast<char>(0x80 | (upper & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (upper >> 12)));
      out.push_back(static_cast<char>(0x80 | ((upper >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (upper & 0x3F)));
    }
    i += length;
  }
}

}  // namespace

GameFolder::NameSystem GameFolder::ThisSystem() {
  return platform::FileNamesIgnoreCase() ? NameSystem::kWindows : NameSystem::kPosix;
}

std::string GameFolder::SameFileKey(std::string_view name, NameSystem system) {
  // Component by component, the way the file systems take a name: empty
  // components ("var//kiv") and "." ones ("./var") are no step at all, and
  // Windows drops the dots and spaces that end a component ("update.ini.")
  // and ignores letter case.
  std::string key;
  key.reserve(name.size());
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (system == NameSystem::kWindows && part != "..") {
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    }
    if (!key.empty()) key.push_back('/');
    if (system == NameSystem::kWindows) {
      AppendUpper(key, part);
    } else {
      key.append(part);
    }
  }
  return key;
}

bool GameFolder::IsSettingsFileName(std::string_view name) {
  // Packages are made on one system and applied on another, so every
  // spelling that reaches the file on either counts.
  return SameFileKey(name, NameSystem::kWindows) == "VAR/KIV/UPDATE.INI";
}

}  // namespace velmora
