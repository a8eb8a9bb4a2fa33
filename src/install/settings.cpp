#include "install/settings.h"

#include <optional>
#include <string>
#include <utility>

#include "install/profile_reader.h"
#include "platform/file.h"

namespace velmora {

namespace {

// Appended directly: no separator is added or removed where it meets the
// directory text.
constexpr const char* kSettingsFileSuffix = "\\var\\kiv\\update.ini";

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
  const std::string path = base + platform::SystemSeparators(kSettingsFileSuffix);
  std::string value = ReadProfileSetting(path, key, defaultValue);
  if (value.size() > kSettingValueLimit) value.resize(kSettingValueLimit);
  return value;
}

}  // namespace velmora
