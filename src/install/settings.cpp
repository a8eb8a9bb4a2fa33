#include "install/settings.h"

#include <optional>
#include <string>
#include <utility>

#include "install/game_folder.h"
#include "install/profile_reader.h"
#include "platform/file.h"

namespace velmora {

namespace {

// A value cut to what the updater's buffer holds, at a character boundary,
// so the text stays valid UTF-8.
std::string CutValue(std::string value) {
  if (value.size() > kSettingValueLimit) {
    std::size_t end = kSettingValueLimit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value.resize(end);
  }
  return value;
}

std::optional<PackedVersion> VersionOfValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return ParseVersion(value);
}

}  // namespace

std::string ReadSetting(std::string directory, std::string key, std::string defaultValue) {
  std::string base;
  if (directory.size() < 3) {
    // Empty, or something like "C:", which names no directory of its own.
    std::optional<std::string> current = platform::CurrentDirectory();
    if (!current) return std::string();
    base = std::move(*current);
  } else {
    base = std::move(directory);
  }
  const std::string path = GameFolder(std::move(base)).SettingsFile();
  return CutValue(ReadProfileSetting(path, key, defaultValue));
}

std::optional<PackedVersion> ReadInstalledVersion(const std::string& directory) {
  return VersionOfValue(ReadSetting(directory, "Version", ""));
}

std::optional<PackedVersion> ReadSettingsFileVersion(const std::string& path) {
  return VersionOfValue(CutValue(ReadProfileSetting(path, "Version", "")));
}

}  // namespace velmora
