// Tables of settings files and the value ReadSetting must give for them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "install/settings.h"
#include "temp_folder.h"

namespace velmora::test {

struct IniCase {
  const char* what;
  std::string content;
  const char* key;
  const char* expected;  // with the default "dflt"
};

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
