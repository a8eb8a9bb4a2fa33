#include "install/settings.h"

#include <optional>
#include <string>
#include <utility>

#include "install/game_folder.h"
#include "install/profile_reader.h"
#include "platform/file.h"

namespace velmora {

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
  std::string value = ReadProfileSetting(path, key, defaultValue);
  if (value.size() > kSettingValueLimit) {
    // Cut at a character boundary, so the text stays valid UTF-8.
    std::size_t end = kSettingValueLimit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value.resize(end);
  }
  return value;
}

std::optional<PackedVersion> ReadInstalledVersion(const std::string& directory) {
  const std::string value = ReadSetting(directory, "Version", "");
  if (value.empty()) return std::nullopt;
  return ParseVersion(value);
}

}  // namespace velmora
