#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ini_cases.h"
#include "install/settings.h"
#include "temp_folder.h"

namespace velmora {
namespace {

// A line that plain inih would split at 199 bytes, with a key right after
// the cut.
const std::string kSplitBait = "Junk=" + std::string(194, 'x') + "Version=9.9.9\n";

// Where inih's own rules differ from the profile reader's; the wrapper
// must give the profile reader's answer.
const test::IniCase kInihDifferences[] = {
    {"spaces inside the brackets", "[ Setting ]\nVersion=1.2.3\n", "Version", "1.2.3"},
    {"';' after a value is part of it", "[Setting]\nVersion=1.2.3 ; note\n", "Version",
     "1.2.3 ; note"},
    {"':' does not separate", "[Setting]\nVersion:1.2.3\n", "Version", "dflt"},
    {"a later section of the same name is not read",
     "[Setting]\nOther=1\n[Else]\n[setting]\nVersion=4.5.6\n", "Version", "dflt"},
    {"an empty first section hides a later one", "[Setting]\n[Setting]\nVersion=4.5.6\n", "Version",
     "dflt"},
    {"value cut at a zero byte", std::string("[Setting]\nVersion=1.2\0junk\n", 27), "Version",
     "1.2"},
    {"long lines are not split into further lines", "[Setting]\n" + kSplitBait + "Version=1.2.3\n",
     "Version", "1.2.3"},
    {"UTF-16 big-endian with byte-order mark",
     test::Utf16WithBom(u"[Setting]\r\nVersion=1.2.3\r\n", true), "Version", "1.2.3"},
    {"UTF-16 whose last code unit is cut in half",
     test::Utf16WithBom(u"[Setting]\nVersion=1.2.3").append(1, '\x34'), "Version",
     "1.2.3\xEF\xBF\xBD"},
    {"UTF-16 surrogate pair", test::Utf16WithBom(u"[Setting]\nVersion=1.2.3\U0001F600\n"),
     "Version", "1.2.3\xF0\x9F\x98\x80"},
    {"UTF-16 lone surrogate", test::Utf16WithBom(u"[Setting]\nVersion=1\xD800.2\n"), "Version",
     "1\xEF\xBF\xBD.2"},
    {"a file of one byte", "[", "Version", "dflt"},
    {"long comment is one line", "[Setting]\n;" + std::string(250, 'c') + "Version=9.9.9\n",
     "Version", "dflt"},
};

TEST(ReadSettingPosixTest, KeepsTheProfileReadersRulesOverInihs) {
  test::ExpectIniCases(kInihDifferences);
}

TEST(ReadSettingPosixTest, UnreadableCurrentDirectoryGivesEmptyTextNotTheDefault) {
  test::TempFolder parent;
  const std::filesystem::path gone = parent.Path() / "gone";
  std::filesystem::create_directory(gone);
  test::ScopedCurrentDirectory inside(gone);
  // The working directory no longer exists, so it cannot be read.
  std::filesystem::remove(gone);
  EXPECT_EQ(ReadSetting("", "Version", "dflt"), "");
  EXPECT_EQ(ReadSetting("C:", "Version", "dflt"), "");
  // A full directory text does not need it.
  parent.WriteSettings("[Setting]\nVersion=1.2.3\n");
  EXPECT_EQ(ReadSetting(parent.Text(), "Version", "dflt"), "1.2.3");
}

// A '\\' in the game folder's own name is part of it: "we\\ird" beside
// "we/ird" reads its own settings file.
TEST(ReadSettingPosixTest, BackslashInTheFolderNameIsNoSeparator) {
  test::TempFolder root;
  root.Write("we/ird/var/kiv/update.ini", "[Setting]\nVersion=1.1.1\n");
  root.Write("we\\ird/var/kiv/update.ini", "[Setting]\nVersion=2.2.2\n");
  EXPECT_EQ(ReadSetting(root.Text() + "/we\\ird", "Version", "dflt"), "2.2.2");
  EXPECT_EQ(ReadSetting(root.Text() + "/we/ird", "Version", "dflt"), "1.1.1");
}

}  // namespace
}  // namespace velmora
