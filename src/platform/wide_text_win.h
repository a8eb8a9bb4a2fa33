// Texts cross the Windows boundary as UTF-16: the program keeps UTF-8 and
// calls the wide ("W") functions, so game folders with any characters work
// whatever the system's display language. Only *_win.cpp files include this.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// Bytes in the given Windows code page (CP_ACP for the system's ANSI code
// page) to UTF-16.
std::wstring CodePageToWide(std::string_view bytes, unsigned codePage);

}  // namespace velmora::platform
