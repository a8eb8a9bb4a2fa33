#include "install/settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "install/profile_reader.h"
#include "platform/file.h"

namespace velmora {

namespace {

// Appended directly: no separator is added or removed where it meets the
// directory text.
constexpr const char* kSettingsFileSuffix = "\\var\\kiv\\update.ini";

}  // namespace

bool IsSettingsFileName(std::string_view name) {
  const std::string_view wanted = std::string_view(kSettingsFileSuffix).substr(1);
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wanted[i]) return false;
  }
  return true;
}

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
