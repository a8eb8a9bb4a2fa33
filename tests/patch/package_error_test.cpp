// Every kind of package error and the player's text it becomes: the one
// table of what the applier shows, byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "patch/package_error.h"
#include "patch_test_support.h"

namespace velmora::test {
namespace {

using Kind = PackageErrorKind;

constexpr const char* kPackage = "patch1.0.5.vlmr";
constexpr const char* kPackagePath = "D:\\Game\\var/kiv/patch1.0.5.vlmr";
constexpr const char* kTarget = "D:\\Game\\data/maps/a.map";

struct TextCase {
  Kind kind;
  const char* path;
  std::optional<std::string> text;
};

const TextCase kTextCases[] = {
    {Kind::kCannotOpenPackage, kPackagePath,
     "打开更新数据文件[patch1.0.5.vlmr]失败!\n请确认更新时游戏不在运行。"},
    {Kind::kShortHeader, kPackagePath, std::nullopt},
    {Kind::kNotPackage, kPackagePath, "patch1.0.5.vlmr不是合法的更新文件!"},
    {Kind::kWrongVersion, kPackagePath, "patch1.0.5.vlmr版本号错误!"},
    {Kind::kShortBody, kPackagePath, std::nullopt},
    {Kind::kBzip2Failed, kPackagePath, "patch1.0.5.vlmr解压错误!"},
    {Kind::kBzip2LengthMismatch, kPackagePath, "patch1.0.5.vlmr解压错误! 长度不匹配"},
    {Kind::kLzo1xFailed, kPackagePath, "patch1.0.5.vlmr解压缩错误!"},
    {Kind::kLzo1xLengthMismatch, kPackagePath, "patch1.0.5.vlmr解压缩错误!"},
    {Kind::kNoValidSignature, kPackagePath, "patch1.0.5.vlmr没有有效的发行者签名!"},
    {Kind::kInvalidSection, kPackagePath, "patch1.0.5.vlmr含有不合法的数据节!"},
    {Kind::kCannotOpenModified, kTarget,
     "打开要更新的文件[D:\\Game\\data/maps/a.map]失败!\n请确认更新时游戏不在运行。"},
    {Kind::kCannotOpenAdded, kTarget,
     "增添文件[D:\\Game\\data/maps/a.map]失败!\n请确认更新时游戏不在运行。"},
    {Kind::kWriteFailed, kTarget,
     "写入文件[D:\\Game\\data/maps/a.map]失败!\n请确认磁盘空间足够且游戏不在运行。"},
    {Kind::kNotOldVersion, kTarget,
     "文件[D:\\Game\\data/maps/a.map]不是更新前的版本!\n请先修复游戏文件。"},
    {Kind::kCannotReplace, kTarget,
     "替换文件[D:\\Game\\data/maps/a.map]失败!\n请确认更新时游戏不在运行。"},
};

TEST(PackageErrorText, EachKindGivesThePlayersText) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const PackageError error{c.kind, kPackage, c.path, {}};
    EXPECT_EQ(PackageErrorText(error), c.text);
    // The system's reason is for the tool's line after the text; the
    // player's text never changes with it.
    const PackageError withReason{c.kind, kPackage, c.path,
                                  platform::SystemError::FromErrno(ENOSPC)};
    EXPECT_EQ(PackageErrorText(withReason), c.text);
  }
}

TEST(PackageErrorText, LongPathsAreFormattedInFull) {
  const std::string target = "D:\\" + std::string(600, 'g') + "\\data/a.dat";
  const std::optional<std::string> text =
      PackageErrorText({Kind::kCannotOpenAdded, kPackage, target, {}});
  EXPECT_EQ(text, "增添文件[" + target + "]失败!\n请确认更新时游戏不在运行。");
}

// Up to 1000 characters a path is shown whole, in boxes and on the
// terminal; a longer one keeps its first and last 480 characters, counted
// as characters, so that no character is cut in two.
TEST(PackageErrorText, VeryLongPathsAreShortenedInTheMiddle) {
  const std::string han = "\xE6\x95\xB0";  // 数
  std::string thousandHan;
  for (int i = 0; i < 1000; ++i) thousandHan += han;
  std::string hanHead;
  for (int i = 0; i < 480; ++i) hanHead += han;
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {std::string(1000, 'a'), std::string(1000, 'a')},
      {thousandHan, thousandHan},
      {std::string(500, 'a') + std::string(501, 'z'),
       std::string(480, 'a') + ellipsis + std::string(480, 'z')},
      {thousandHan + "x.dat", hanHead + ellipsis + hanHead.substr(5 * 3) + "x.dat"},
      {std::string(400000, 'n'), std::string(480, 'n') + ellipsis + std::string(480, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    EXPECT_EQ(package_messages::Shortened(c.path), c.shown);
    EXPECT_EQ(PackageErrorText({Kind::kWriteFailed, kPackage, c.path, {}}),
              "写入文件[" + c.shown + "]失败!\n请确认磁盘空间足够且游戏不在运行。");
  }
}

// A disk without room says how much the package needs, rounded up so that
// freeing that much is always enough.
TEST(PackageErrorText, NoRoomNamesThePackageAndTheRoomItNeeds) {
  struct Case {
    std::uint64_t bytes;
    const char* room;
  };
  const Case cases[] = {
      {0, "0 KB"},
      {1, "1 KB"},
      {1024, "1 KB"},
      {1025, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1048577, "1.1 MB"},
      {104010946, "99.2 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {5000000000000, "4656.7 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(package_messages::RoomText(c.bytes), c.room);
    PackageError error{Kind::kNoRoom, "patch%s.vlmr", "D:\\Game\\", {}};
    error.needed = c.bytes;
    EXPECT_EQ(PackageErrorText(error),
              std::string("磁盘空间不足! 安装patch%s.vlmr需要") + c.room + "的可用空间。");
  }
}

TEST(PackageErrorText, FormatReplacesTheOnePlaceholder) {
  EXPECT_EQ(package_messages::Format("a[%s]b", "x%sy"), "a[x%sy]b");
  EXPECT_EQ(package_messages::Format("no placeholder", "x"), "no placeholder");
}

}  // namespace
}  // namespace velmora::test
