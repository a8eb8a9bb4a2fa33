// The console's form of a player's text: the control bytes of the Name in
// it are escaped, the line break of the text itself stays.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "console/console_text.h"
#include "patch/package_error.h"
#include "run/player_texts.h"

namespace velmora::tool {
namespace {

TEST(ConsoleTextTest, EveryTextKeepsItsOwnLineBreakAndEscapesTheNames) {
  int breaking = 0;
  for (const std::string_view text : kPlayerTexts) {
    SCOPED_TRACE(std::string(text));
    const std::string shown = ShownMessage(package_messages::Format(text,
                                                                    "a\n\x1B"
                                                                    "b"));
    EXPECT_EQ(shown, package_messages::Format(text, "a\\x0A\\x1Bb"));
    if (CarriesLineBreak(text)) {
      ++breaking;
      EXPECT_NE(shown.find('\n'), std::string::npos);
    } else {
      EXPECT_EQ(shown.find('\n'), std::string::npos);
    }
  }
  EXPECT_EQ(breaking, 9);
}

// The delta's text, which the console once printed with a literal \x0A.
TEST(ConsoleTextTest, TheTextOfAFileNotAtItsOldVersion) {
  EXPECT_EQ(ShownMessage("文件[game/a.dat]不是更新前的版本!\n请先修复游戏文件。"),
            "文件[game/a.dat]不是更新前的版本!\n请先修复游戏文件。");
}

}  // namespace
}  // namespace velmora::tool
