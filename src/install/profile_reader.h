// The one thing ReadSetting needs from each platform: one key of section
// "Setting" of an INI file, as the Windows private-profile reader gives it.
// profile_reader_win.cpp asks the system's reader; profile_reader_posix.cpp
// reads the file itself.
#pragma once

#include <cstddef>
#include <string>

namespace velmora {

// The value buffer of the settings file holds 1024 characters with the
// terminating zero; ReadSetting cuts a value to this many bytes.
inline constexpr std::size_t kSettingValueLimit = 1023;

// The value of key in section "Setting" of the INI file at path (a path as
// composed, possibly with '\' separators), or defaultValue when the file,
// the section or the key is missing. The value comes back whole, or as
// much of it as the system's reader holds (kSettingValueLimit characters);
// the cut to bytes is the caller's.
std::string ReadProfileSetting(const std::string& path, const std::string& key,
                               const std::string& defaultValue);

}  // namespace velmora
