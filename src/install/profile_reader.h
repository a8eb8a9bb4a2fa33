// The one thing ReadSetting needs from each platform: one key of section
// "Setting" of an INI file, as the Windows private-profile reader gives it.
// settings_win.cpp asks the system's reader; settings_posix.cpp reads the
// file itself.
#pragma once

#include <cstddef>
#include <string>

namespace velmora {

// The value buffer of the settings file holds 1024 bytes with the
// terminating zero.
inline constexpr std::size_t kSettingValueLimit = 1023;

// The value of key in section "Setting" of the INI file at path (a path as
// composed, possibly with '\' separators), or defaultValue when the file,
// the section or the key is missing. At most kSettingValueLimit bytes come
// back; a longer value is cut.
std::string ReadProfileSetting(const std::string& path, const std::string& key,
                               const std::string& defaultValue);

}  // namespace velmora
