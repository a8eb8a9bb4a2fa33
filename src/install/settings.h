// The game's settings file: "<game dir>\var\kiv\update.ini", section
// "Setting". Read only.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Reads key from section "Setting" of the settings file below directory.
// A directory text shorter than 3 bytes means the current working directory
// (an empty result, default unused, when that cannot be read). Missing file,
// section or key give the default; a value comes back cut to 1023 bytes.
std::string ReadSetting(std::string directory, std::string key, std::string defaultValue);

// True when a package Name (relative to the game directory, '/' or '\'
// between components) is the settings file, in any letter case as Windows
// takes it: the file whose version a package records.
bool IsSettingsFileName(std::string_view name);

}  // namespace velmora
