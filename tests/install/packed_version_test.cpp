/*
 * Checks how version texts become packed 32-bit values, and how those values and a game directory
 * become file names and paths. Two parsers are held apart: ParseVersion accepts loose text, wraps
 * numbers that are too large and falls back to 1.0.0, while ParseExactVersion refuses whatever is
 * not plain and in range. PackageFileName and VersionFromPackageFileName are tested as opposites
 * of each other. The GameFolder tests compare texts only and create no files. Most expectations
 * stand in tables, so a new rule usually needs just a new row.
 */
#include "install/packed_version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "install/game_folder.h"
#include "platform/file.h"

namespace velmora {
namespace {

struct ParseCase {
  std::string_view text;
  std::uint32_t value;
  const char* shown;
};

// Every row also passes through a copy of exactly text's bytes, so a read
// past the end would show under the sanitizers.
const ParseCase kParseCases[] = {
    {"1.2.3", 0x01020003, "1.2.3"},
    {"01.02.003", 0x01020003, "1.2.3"},
    {"1. 2. 3", 0x01020003, "1.2.3"},
    {" 1.2.3", 0x01020003, "1.2.3"},
    {"\t1.2.3", 0x01020003, "1.2.3"},
    {"\n\v\f\r 1.\t2.\r\n3", 0x01020003, "1.2.3"},
    {"+1.+2.+3", 0x01020003, "1.2.3"},
    {"1.2.3.4", 0x01020003, "1.2.3"},
    {"1.2.3abc", 0x01020003, "1.2.3"},
    {"1.2.3 ", 0x01020003, "1.2.3"},
    {"1 .2.3", 0x01000000, "1.0.0"},
    {"1.2", 0x01000000, "1.0.0"},
    {"1.2.", 0x01000000, "1.0.0"},
    {"1.2. ", 0x01000000, "1.0.0"},
    {"1.2.+", 0x01000000, "1.0.0"},
    {"1..2.3", 0x01000000, "1.0.0"},
    {"V1.2.3", 0x01000000, "1.0.0"},
    {"", 0x01000000, "1.0.0"},
    {"   ", 0x01000000, "1.0.0"},
    {"- 1.2.3", 0x01000000, "1.0.0"},
    {"+-1.2.3", 0x01000000, "1.0.0"},
    {"0x1.2.3", 0x01000000, "1.0.0"},
    {"-1.0.0", 0xFF000000, "255.0.0"},
    {"1.2.-3", 0x0102FFFD, "1.2.65533"},
    {"1.-1.-1", 0x01FFFFFF, "1.255.65535"},
    {"1.256.65537", 0x01000001, "1.0.1"},
    {"255.255.65535", 0xFFFFFFFF, "255.255.65535"},
    {"0.0.0", 0x00000000, "0.0.0"},
    // Numbers beyond 32 bits keep their low bits: 2^32 + 1, 10^20 - 1
    // (which is -1 modulo 2^16) and -(2^32 - 1).
    {"4294967297.0.0", 0x01000000, "1.0.0"},
    {"1.2.99999999999999999999", 0x0102FFFF, "1.2.65535"},
    {"-4294967295.2.3", 0x01020003, "1.2.3"},
    {"1.2.000000000000000000000000000000000007", 0x01020007, "1.2.7"},
};

TEST(ParseVersionTest, FollowsTheScanRulesOfTheVersionText) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string("text \"") + std::string(c.text) + "\"");
    const std::string exact(c.text);
    const PackedVersion version = ParseVersion(std::string_view(exact.data(), exact.size()));
    EXPECT_EQ(version.Value(), c.value);
    EXPECT_EQ(version.ToDisplay(), c.shown);
  }
}

// The array has no terminating zero, and digits follow the first view. Reading past its five bytes
// would give build 345 instead of 3. The four-byte view ends after the second dot, so the third
// number is missing and the fallback applies.
TEST(ParseVersionTest, StopsAtTheEndOfTheViewNotAtATerminator) {
  const char bytes[] = {'1', '.', '2', '.', '3', '4', '5'};
  EXPECT_EQ(ParseVersion(std::string_view(bytes, 5)), PackedVersion::FromParts(1, 2, 3));
  EXPECT_EQ(ParseVersion(std::string_view(bytes, 4)), PackedVersion::FromParts(1, 0, 0));
  EXPECT_EQ(ParseVersion(std::string_view(bytes, 0)), PackedVersion::FromParts(1, 0, 0));
}

// Three shapes of long input: numbers far beyond any integer type, which must wrap and not
// saturate, white space with no number after it, and a long tail behind a complete version, which
// is ignored.
TEST(ParseVersionTest, HandlesVeryLongTexts) {
  const std::string digits(100000, '9');
  // 10^100000 - 1 is -1 modulo 2^16 and modulo 2^8.
  EXPECT_EQ(ParseVersion(digits + "." + digits + "." + digits).ToDisplay(), "255.255.65535");
  EXPECT_EQ(ParseVersion(std::string(100000, ' ')).ToDisplay(), "1.0.0");
  EXPECT_EQ(ParseVersion("1.2.3" + std::string(100000, 'x')).ToDisplay(), "1.2.3");
}

TEST(PackedVersionTest, LaysOutFieldsInThirtyTwoBits) {
  const PackedVersion version = PackedVersion::FromParts(1, 2, 3);
  EXPECT_EQ(version.Value(), 0x01020003u);
  EXPECT_EQ(version.Major(), 1u);
  EXPECT_EQ(version.Minor(), 2u);
  EXPECT_EQ(version.Build(), 3u);
  EXPECT_EQ(PackedVersion(0xFFFFFFFFu).ToDisplay(), "255.255.65535");

  // WithBuild returns a new value and leaves version as it was, which the last check confirms. A
  // build that is too large is cut to 16 bits and does not spill into the minor number: 0x10005
  // becomes 5.
  const PackedVersion next = version.WithBuild(0x1234);
  EXPECT_EQ(next.Value(), 0x01021234u);
  EXPECT_EQ(version.WithBuild(0x10005).Value(), 0x01020005u);
  EXPECT_NE(version, next);
  EXPECT_EQ(version, PackedVersion(0x01020003u));
}

// The overload with three numbers never packs them, so build 65536 appears in the name instead of
// wrapping to 0. VersionFromPackageFileName refuses that same name, since no packed version can
// hold it.
TEST(PackageNameTest, NamesAndLooksUpPackages) {
  EXPECT_EQ(PackageFileName(PackedVersion::FromParts(1, 2, 3)), "patch1.2.3.vlmr");
  EXPECT_EQ(PackageFileName(PackedVersion::FromParts(2, 10, 65535)), "patch2.10.65535.vlmr");
  EXPECT_EQ(PackageFileName(PackedVersion::FromParts(0, 0, 0)), "patch0.0.0.vlmr");
  // A candidate build past the 16-bit field is written in full.
  EXPECT_EQ(PackageFileName(1, 2, 65536), "patch1.2.65536.vlmr");
  EXPECT_EQ(PackageFileName(1, 2, 10), "patch1.2.10.vlmr");
}

// Every spelling that reaches the settings file on Linux or Windows is the
// settings file: the section that records the version, sorted last by the
// publishing tools and replaced in one step by the applier.
TEST(GameFolderTest, EverySpellingOfTheSettingsFileIsRecognised) {
  // Names are relative to the game folder, so a folder in front, as in "x/var/kiv/update.ini",
  // makes it another file. The expectations are the same on both systems: case, backslashes and
  // trailing dots or spaces are forgiven everywhere. A ".." is not resolved, so a name that goes
  // through one is not recognised.
  struct Case {
    const char* name;
    bool settings;
  } cases[] = {
      {"var/kiv/update.ini", true},
      {"var\\kiv\\update.ini", true},
      {"VAR/Kiv/UPDATE.INI", true},
      {"./var/kiv/update.ini", true},
      {"var/kiv/./update.ini", true},
      {"var//kiv/update.ini", true},
      {"var/kiv//update.ini", true},
      {"var/kiv/update.ini.", true},
      {"var/kiv/update.ini. .", true},
      {"var./kiv /update.ini", true},
      {".\\var\\.\\kiv\\update.ini", true},
      {"var/kiv/update.ini/", true},
      {"var/kiv/update.in", false},
      {"var/kiv/update.ini.bak", false},
      {"var/kiv/x/update.ini", false},
      {"kiv/update.ini", false},
      {"x/var/kiv/update.ini", false},
      {"var/kiv/../kiv/update.ini", false},
      {"var/kiv", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GameFolder::IsSettingsFileName(c.name), c.settings) << c.name;
  }
}

// One rule tells which Names reach one file: the settings file's. Parts
// that are no step drop out everywhere; Windows also drops the dots and
// spaces that end a part and compares letters in any case, Cyrillic and
// Greek ones too.
TEST(GameFolderTest, OneRuleSaysWhichNamesReachTheSameFile) {
  using System = GameFolder::NameSystem;
  // Two names reach the same file when their keys are equal, as with the first four rows. The
  // system is an argument, so both columns are checked wherever the test runs. Backslashes turn
  // into slashes in both columns. A ".." survives on Windows although trailing dots are dropped
  // there. Upper case can change the bytes of a letter entirely: y diaeresis goes from C3 BF to C5
  // B8.
  struct Case {
    const char* name;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"data/a.dat", "data/a.dat", "DATA/A.DAT"},
      {"data/./a.dat", "data/a.dat", "DATA/A.DAT"},
      {"./data//a.dat/", "data/a.dat", "DATA/A.DAT"},
      {"data\\a.dat", "data/a.dat", "DATA/A.DAT"},
      {"data/a.dat.", "data/a.dat.", "DATA/A.DAT"},
      {"data. /a.dat .", "data. /a.dat .", "DATA/A.DAT"},
      {"data/../a.dat", "data/../a.dat", "DATA/../A.DAT"},
      {"data/\xD0\xB6\xD0\x96.dat", "data/\xD0\xB6\xD0\x96.dat", "DATA/\xD0\x96\xD0\x96.DAT"},
      {"\xD1\x91\xCE\xB1\xCF\x82\xC3\xA9\xC3\xBF", "\xD1\x91\xCE\xB1\xCF\x82\xC3\xA9\xC3\xBF",
       "\xD0\x81\xCE\x91\xCE\xA3\xC3\x89\xC5\xB8"},  // yo, alpha, final sigma, e acute, y diaeresis
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xFF\xD0", "\xFF\xD0", "\xFF\xD0"},  // no UTF-8: bytes kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GameFolder::SameFileKey(c.name, System::kPosix), c.posix) << c.name;
    EXPECT_EQ(GameFolder::SameFileKey(c.name, System::kWindows), c.windows) << c.name;
  }
}

// PackageLookupPath puts a forward slash and the fixed part behind the directory on either system,
// even if the directory already ends in a separator.
TEST(GameFolderTest, PathsAreTheDirectoryTextWithAFixedPart) {
  EXPECT_EQ(GameFolder("D:\\Game").PackageLookupPath(1, 2, 3), "D:\\Game/var/kiv/patch1.2.3.vlmr");
  // Nothing is normalised where the directory text meets the location.
  EXPECT_EQ(GameFolder("D:\\Game\\").PackageLookupPath(1, 2, 3),
            "D:\\Game\\/var/kiv/patch1.2.3.vlmr");
  EXPECT_EQ(GameFolder("/games/velmora/").PackageLookupPath(1, 2, 65536),
            "/games/velmora//var/kiv/patch1.2.65536.vlmr");

  // The three texts are joined by different rules. DirectoryWithSeparator adds a separator only if
  // there is none, and PackageDirectory builds on it, with forward slashes in its fixed part even
  // on Windows. SettingsFile adds its separator regardless, so "D:\Game\" gets two in a row there
  // but only one in the other texts.
  struct Case {
    const char* directory;
    const char* withSeparator;
    const char* packageDir;
    const char* settingsFile;
  };
  const Case windowsCases[] = {
      {"D:\\Game", "D:\\Game\\", "D:\\Game\\var/kiv/", "D:\\Game\\var\\kiv\\update.ini"},
      {"D:\\Game\\", "D:\\Game\\", "D:\\Game\\var/kiv/", "D:\\Game\\\\var\\kiv\\update.ini"},
      {"D:\\", "D:\\", "D:\\var/kiv/", "D:\\\\var\\kiv\\update.ini"},
      // A forward slash is not the separator the applier's texts end in.
      {"/games/velmora/", "/games/velmora/\\", "/games/velmora/\\var/kiv/",
       "/games/velmora/\\var\\kiv\\update.ini"},
  };
  // On POSIX the separator is '/', and a '\\' in the directory text is part
  // of a folder's name.
  const Case posixCases[] = {
      {"/games/velmora", "/games/velmora/", "/games/velmora/var/kiv/",
       "/games/velmora/var/kiv/update.ini"},
      {"/games/velmora/", "/games/velmora/", "/games/velmora/var/kiv/",
       "/games/velmora//var/kiv/update.ini"},
      {"/games/we\\ird", "/games/we\\ird/", "/games/we\\ird/var/kiv/",
       "/games/we\\ird/var/kiv/update.ini"},
      {"/games/we\\", "/games/we\\/", "/games/we\\/var/kiv/", "/games/we\\/var/kiv/update.ini"},
  };
  // Only the table of the system the test runs on is checked; a change to the other one has to be
  // tried on that system.
  const bool windows = platform::DirectorySeparator() == '\\';
  for (const Case& c :
       windows ? std::span<const Case>(windowsCases) : std::span<const Case>(posixCases)) {
    SCOPED_TRACE(c.directory);
    const GameFolder folder(c.directory);
    EXPECT_EQ(folder.Directory(), c.directory);
    EXPECT_EQ(folder.DirectoryWithSeparator(), c.withSeparator);
    EXPECT_EQ(folder.PackageDirectory(), c.packageDir);
    EXPECT_EQ(folder.SettingsFile(), c.settingsFile);
  }
}

TEST(ExactVersionTest, PlainDecimalFieldsInRangeOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"1.2.3", 0x01020003u},
      {"0.0.0", 0u},
      {"255.255.65535", 0xFFFFFFFFu},
      {"01.02.0005", 0x01020005u},  // leading zeros are plain decimal too
      {"256.0.0", std::nullopt},
      {"0.256.0", std::nullopt},
      {"0.0.65536", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<PackedVersion> parsed = ParseExactVersion(c.text);
    // Ends the test at the first row that disagrees, which also ensures that the expected value
    // exists before it is read below.
    ASSERT_EQ(parsed.has_value(), c.value.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->Value(), *c.value);
    }
  }
}

TEST(PackageNameTest, ReadsVersionFromExactPackageNamesOnly) {
  // A name counts only if it is spelled exactly as PackageFileName would write it.
  // "patch01.2.3.vlmr" is therefore refused, although ParseExactVersion takes leading zeros. Case
  // matters and a folder in front is not allowed. For refused names the value column is not used.
  struct Case {
    std::string_view name;
    bool ok;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"patch1.2.3.vlmr", true, 0x01020003},
      {"patch0.0.0.vlmr", true, 0x00000000},
      {"patch255.255.65535.vlmr", true, 0xFFFFFFFF},
      {"patch2.10.65535.vlmr", true, 0x020AFFFF},
      {"patch1.2.65536.vlmr", false, 0},
      {"patch256.0.0.vlmr", false, 0},
      {"patch01.2.3.vlmr", false, 0},
      {"patch+1.2.3.vlmr", false, 0},
      {"patch-1.2.3.vlmr", false, 0},
      {"patch 1.2.3.vlmr", false, 0},
      {"patch1.2.vlmr", false, 0},
      {"patch1.2.3.4.vlmr", false, 0},
      {"patch1.2.3.vlm", false, 0},
      {"patch1.2.3.vlmrx", false, 0},
      {"Patch1.2.3.vlmr", false, 0},
      {"dir/patch1.2.3.vlmr", false, 0},
      {"patch99999999999.2.3.vlmr", false, 0},
      {"patch.vlmr", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Starts from a value that no row expects, so the check below can tell that a refused name
    // leaves the caller's version untouched.
    PackedVersion version(0xDEADBEEF);
    EXPECT_EQ(VersionFromPackageFileName(c.name, &version), c.ok);
    EXPECT_EQ(version.Value(), c.ok ? c.value : 0xDEADBEEFu);
  }
}

}  // namespace
}  // namespace velmora
