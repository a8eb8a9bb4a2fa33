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

TEST(PackageErrorText, FormatReplacesTheOnePlaceholder) {
  EXPECT_EQ(package_messages::Format("a[%s]b", "x%sy"), "a[x%sy]b");
  EXPECT_EQ(package_messages::Format("no placeholder", "x"), "no placeholder");
}

}  // namespace
}  // namespace velmora::test
