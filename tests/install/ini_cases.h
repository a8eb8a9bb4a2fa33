// Tables of settings files and the value ReadSetting must give for them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "install/settings.h"
#include "temp_folder.h"

namespace velmora::test {

struct IniCase {
  const char* what;
  std::string content;
  const char* key;
  const char* expected;  // with the default "dflt"
};

// The bytes of text (ASCII, or UTF-8 of the Basic Multilingual Plane) as
// UTF-16 with its byte-order mark, little-endian unless told otherwise.
inline std::string Utf16WithBom(std::u16string_view text, bool bigEndian = false) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

template <std::size_t N>
void ExpectIniCases(const IniCase (&cases)[N]) {
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder game;
    game.WriteSettings(c.content);
    EXPECT_EQ(ReadSetting(game.Text(), c.key, "dflt"), c.expected);
  }
}

}  // namespace velmora::test
