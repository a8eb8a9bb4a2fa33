// The game's settings file: "<game dir>\var\kiv\update.ini", section
// "Setting". Read only.
#pragma once

#include <optional>
#include <string>

#include "install/packed_version.h"

namespace velmora {

// Reads key from section "Setting" of the settings file below directory.
// A directory text shorter than 3 bytes means the current working directory
// (an empty result, default unused, when that cannot be read). Missing file,
// section or key give the default; a value comes back cut to 1023 bytes.
std::string ReadSetting(std::string directory, std::string key, std::string defaultValue);

// The installed version of the game in directory: its "Version" value read
// by ParseVersion; nullopt when the value is missing or empty.
std::optional<PackedVersion> ReadInstalledVersion(const std::string& directory);

// The version a settings file at path records, read as ReadInstalledVersion
// reads it from a game folder: what the updater will find once a package
// has written that file. nullopt when the value is missing or empty.
std::optional<PackedVersion> ReadSettingsFileVersion(const std::string& path);

}  // namespace velmora
