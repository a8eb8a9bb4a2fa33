/*
 * Checks which text ReadSetting returns for a given directory text, key and default, using
 * settings files written into fresh folders. A table of file contents with expected values goes
 * through a shared helper, and the remaining tests call ReadSetting directly to vary the directory
 * text, the default or the working directory. The long strings are defined above the table because
 * it takes pointers into some of them while it is initialised, and globals of one source file are
 * initialised from top to bottom. The versions stored in competing files differ, so a wrong result
 * shows which file or section was read.
 */
#include "install/settings.h"
#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>

#include "ini_cases.h"
#include "temp_folder.h"

namespace velmora {
namespace {

using test::IniCase;
using test::ScopedCurrentDirectory;
using test::TempFolder;

// Longer than the 1023 bytes a result may have; used both as a value in a file and as a default.
const std::string kLong1500(1500, 'v');
// Each 'v' is one byte, so the cut lands exactly on the limit and no character is lost to rounding
// down.
const std::string kCut1023(1023, 'v');
// "v" and 500 times "版" (3 bytes each in UTF-8): byte 1023 falls inside a
// character. The file is UTF-16, which every platform's reader reads as such.
const std::u16string kLongChinese = u"v" + std::u16string(500, u'版');
// The UTF-8 form of the text above, 1 + 500 * 3 = 1501 bytes. Byte escapes keep it independent of
// the compiler's character set.
const std::string kLongChineseUtf8 = [] {
  std::string text = "v";
  for (int i = 0; i < 500; ++i) text += "\xE7\x89\x88";
  return text;
}();
// 1 + 340 * 3 = 1021 bytes. The next character takes bytes 1021 to 1023 counted from zero, so a
// plain cut after 1023 bytes would keep two of its three bytes; the whole character is dropped
// instead.
const std::string kChineseCut = kLongChineseUtf8.substr(0, 1021);
// What the profile reader of every platform does.
const IniCase kIniCases[] = {
    {"plain", "[Setting]\nVersion=1.2.3\n", "Version", "1.2.3"},
    {"CR LF lines", "[Setting]\r\nVersion=1.2.3\r\nOther=x\r\n", "Version", "1.2.3"},
    {"no final line feed", "[Setting]\nVersion=1.2.3", "Version", "1.2.3"},
    {"CR-only lines", "[Other]\rVersion=9.9.9\r[Setting]\rName=x\rVersion=1.2.3\rLast=y\r",
     "Version", "1.2.3"},
    {"CR-only lines, no final CR", "[Setting]\rVersion=1.2.3", "Version", "1.2.3"},
    {"CR-only: a key in another section stays there", "[Other]\rVersion=9.9.9\r[Setting]\r",
     "Version", "dflt"},
    {"UTF-16 with byte-order mark, CR LF lines",
     test::Utf16WithBom(u"[Setting]\r\nName=x\r\nVersion=1.2.3\r\n"), "Version", "1.2.3"},
    {"UTF-16, LF lines and no final line end", test::Utf16WithBom(u"[Setting]\nVersion=1.2.3"),
     "Version", "1.2.3"},
    {"UTF-16, Chinese value", test::Utf16WithBom(u"[Setting]\r\nVersion=版本 1.2.3\r\n"), "Version",
     "版本 1.2.3"},
    {"UTF-16, key missing", test::Utf16WithBom(u"[Setting]\r\nName=1.2.3\r\n"), "Version", "dflt"},
    {"UTF-8 byte order mark", "\xEF\xBB\xBF[Setting]\nVersion=1.2.3\n", "Version", "1.2.3"},
    {"spaces around names and values", "  [Setting]  \n   Version   =   1.2.3   \n", "Version",
     "1.2.3"},
    {"tabs around names and values", "\t[Setting]\t\n\tVersion\t=\t1.2.3\t\n", "Version", "1.2.3"},
    {"white space inside a value stays", "[Setting]\nVersion= 1 . 2 . 3 \n", "Version",
     "1 . 2 . 3"},
    {"indented key after another key", "[Setting]\nName=game\n    Version=1.2.3\n", "Version",
     "1.2.3"},
    {"section and key in other letter case", "[SETTING]\nvErSiOn=1.2.3\n", "Version", "1.2.3"},
    {"key asked in other letter case", "[setting]\nVersion=1.2.3\n", "VERSION", "1.2.3"},
    {"double quotes", "[Setting]\nVersion=\"1.2.3\"\n", "Version", "1.2.3"},
    {"single quotes", "[Setting]\nVersion='1.2.3'\n", "Version", "1.2.3"},
    {"white space inside quotes stays", "[Setting]\nVersion=\" 1.2.3 \"\n", "Version", " 1.2.3 "},
    {"unmatched quotes stay", "[Setting]\nVersion=\"1.2.3'\n", "Version", "\"1.2.3'"},
    {"a lone quote stays", "[Setting]\nVersion=\"\n", "Version", "\""},
    {"only the outer pair goes", "[Setting]\nVersion=\"\"1.2.3\"\"\n", "Version", "\"1.2.3\""},
    {"comment lines", "; [Other]\n[Setting]\n;Version=9.9.9\n  ; Version=8.8.8\nVersion=1.2.3\n",
     "Version", "1.2.3"},
    {"commented section is no section", "[Other]\n;[Setting]\nVersion=9.9.9\n", "Version", "dflt"},
    {"comment after the section line", "[Setting] ; main\nVersion=1.2.3\n", "Version", "1.2.3"},
    {"'=' inside the value", "[Setting]\nVersion=a=b\n", "Version", "a=b"},
    {"first key wins", "[Setting]\nVersion=1.2.3\nVersion=4.5.6\n", "Version", "1.2.3"},
    {"first section wins", "[Setting]\nVersion=1.2.3\n[Setting]\nVersion=4.5.6\n", "Version",
     "1.2.3"},
    {"key in another section", "[Other]\nVersion=9.9.9\n[Setting]\nName=x\n", "Version", "dflt"},
    {"key before any section", "Version=9.9.9\n[Setting]\n", "Version", "dflt"},
    {"key in a section whose name only starts alike", "[Settings]\nVersion=9.9.9\n", "Version",
     "dflt"},
    {"key whose name only starts alike", "[Setting]\nVersions=9.9.9\nVersion=1.2.3\n", "Version",
     "1.2.3"},
    {"missing section", "[Other]\nName=x\n", "Version", "dflt"},
    {"missing key", "[Setting]\nName=x\n", "Version", "dflt"},
    {"empty file", "", "Version", "dflt"},
    {"empty value", "[Setting]\nVersion=\n", "Version", ""},
    {"value of white space only", "[Setting]\nVersion=   \t\n", "Version", ""},
    {"empty quoted value", "[Setting]\nVersion=\"\"\n", "Version", ""},
    {"1500-byte value", "[Setting]\nVersion=" + kLong1500 + "\n", "Version", kCut1023.c_str()},
    {"1500-byte value after many spaces",
     "[Setting]\nVersion=" + std::string(300, ' ') + kLong1500 + "   \n", "Version",
     kCut1023.c_str()},
    {"a long value is cut before the character that byte 1023 is in",
     test::Utf16WithBom(u"[Setting]\r\nVersion=" + kLongChinese + u"\r\n"), "Version",
     kChineseCut.c_str()},
};

// Rows expecting "dflt" are those where the section or key is not found. A key that is present
// with an empty value gives empty text, so the default must not replace it.
TEST(ReadSettingTest, ReadsTheKeyLikeTheProfileReader) { test::ExpectIniCases(kIniCases); }

TEST(ReadSettingTest, MissingFileOrDirectoryGivesTheDefault) {
  TempFolder game;
  EXPECT_EQ(ReadSetting(game.Text(), "Version", "dflt"), "dflt");
  EXPECT_EQ(ReadSetting(game.Text() + "/no-such-folder", "Version", "dflt"), "dflt");
  // With an empty default, a missing setting and an empty one look the same to the caller.
  EXPECT_EQ(ReadSetting(game.Text(), "Version", ""), "");
  // A folder where the file should be is no file.
  std::filesystem::create_directories(game.Path() / "var" / "kiv" / "update.ini");
  // POSIX lets a folder be opened for reading and fails only the read, so a successful open does
  // not prove that there is a file.
  EXPECT_EQ(ReadSetting(game.Text(), "Version", "dflt"), "dflt");
}

// No settings file exists here, so the text returned is the default itself: 1500 bytes go in and
// 1023 come out. The limit holds for the result, wherever it came from.
TEST(ReadSettingTest, DefaultIsCutLikeAValue) {
  TempFolder game;
  EXPECT_EQ(ReadSetting(game.Text(), "Version", kLong1500), kCut1023);
}

TEST(ReadSettingTest, DirectoryTextIsUsedUnchangedWithEitherSeparator) {
  TempFolder root;
  root.Write("game/var/kiv/update.ini", "[Setting]\nVersion=1.2.3\n");
  const std::string game = root.Text() + "/game";
  EXPECT_EQ(ReadSetting(game, "Version", "dflt"), "1.2.3");
  // A separator at the end must not change which file is found, even if joining the rest of the
  // path doubles it.
  EXPECT_EQ(ReadSetting(game + "/", "Version", "dflt"), "1.2.3");
  // '\\' on Windows; on POSIX it would be part of a folder's name.
  const char separator = platform::DirectorySeparator();
  EXPECT_EQ(ReadSetting(game + separator, "Version", "dflt"), "1.2.3");
  // Here the platform's separator stands inside the path, not at its end.
  EXPECT_EQ(ReadSetting(root.Text() + separator + "game", "Version", "dflt"), "1.2.3");
}

// The length of the text decides, not its meaning: below three bytes it is not used as a path at
// all.
TEST(ReadSettingTest, ShortDirectoryTextMeansTheCurrentDirectory) {
  TempFolder cwd;
  cwd.WriteSettings("[Setting]\nVersion=7.8.9\n");
  // The same file name below a folder called "ab" in the current directory
  // must not be what a two-byte text reads.
  cwd.Write("ab/var/kiv/update.ini", "[Setting]\nVersion=6.6.6\n");
  // Three bytes is the shortest text used as a path, so this file marks the other side of the
  // limit.
  cwd.Write("abc/var/kiv/update.ini", "[Setting]\nVersion=5.5.5\n");
  // Declared after the folder, so it is destroyed before it.
  ScopedCurrentDirectory inside(cwd.Path());
  // Lengths zero to two. ".." must not lead to the parent folder, and "ab" would give 6.6.6 if it
  // were taken as a path.
  for (const char* directory : {"", "C:", "a", "..", "ab"}) {
    SCOPED_TRACE(directory);
    EXPECT_EQ(ReadSetting(directory, "Version", "dflt"), "7.8.9");
  }
  // Three bytes are a directory text of their own.
  EXPECT_EQ(ReadSetting("abc", "Version", "dflt"), "5.5.5");
}

// The current directory can be read but holds no settings file, which counts as a missing setting.
// A working directory that has itself been removed is another case: the POSIX tests expect empty
// text there, not the default.
TEST(ReadSettingTest, ShortDirectoryTextWithoutSettingsGivesTheDefault) {
  TempFolder cwd;
  ScopedCurrentDirectory inside(cwd.Path());
  EXPECT_EQ(ReadSetting("", "Version", "dflt"), "dflt");
}

}  // namespace
}  // namespace velmora
