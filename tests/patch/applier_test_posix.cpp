// Applier cases that need POSIX file-system features: permissions, a full
// device and a pipe.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "applier_fixture.h"

namespace velmora::test {
namespace {

TEST_F(ApplierTest, ReadOnlyTargetIsPatchedAndStaysWritable) {
  PutGameFile("ro.dat", "0123");
  const std::filesystem::path path = Game() / "ro.dat";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  EXPECT_TRUE(ApplyPackage(PackageWriter(kVersion).Modify("ro.dat", 4, {{1, Bytes("X")}}).Build()));
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(GameFile("ro.dat"), "0X23");
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
  EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
}

TEST_F(ApplierTest, ReadOnlyTargetOfAnAddIsReplaced) {
  PutGameFile("ro.dat", "old");
  std::filesystem::permissions(Game() / "ro.dat", std::filesystem::perms::owner_read);
  EXPECT_TRUE(ApplyPackage(PackageWriter(kVersion).Add("ro.dat", Bytes("new")).Build()));
  EXPECT_EQ(GameFile("ro.dat"), "new");
}

// A target that accepts the open but no data: every write, flush, length
// change or close that fails is reported, and the walk stops there.
TEST_F(ApplierTest, WriteFailuresAreReportedWithTheTarget) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  std::filesystem::create_directory(Game() / "data");
  std::filesystem::create_symlink("/dev/full", Game() / "data/full.dat");
  const std::string message =
      "写入文件[" + GameDir() + "data/full.dat]失败!\n请确认磁盘空间足够且游戏不在运行。";
  struct Case {
    const char* label;
    ByteVector package;
    int reason;  // the system's reason for the first step that failed
  } cases[] = {
      {"MODI chunk write",
       PackageWriter(kVersion).Modify("data/full.dat", 4, {{0, Bytes("data")}}).Build(), ENOSPC},
      {"MODI length change alone", PackageWriter(kVersion).Modify("data/full.dat", 0, {}).Build(),
       EINVAL},
      {"ADDF content", PackageWriter(kVersion).Add("data/full.dat", Bytes("content")).Build(),
       ENOSPC},
      {"ADDF of a large content",
       PackageWriter(kVersion).Add("data/full.dat", ByteVector(100000, 'x')).Build(), ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClearMessages();
    EXPECT_FALSE(ApplyPackage(c.package));
    EXPECT_EQ(Messages(), ErrorBoxes({message}));
    // The value behind the box keeps the system's reason.
    const PackageError expected{PackageErrorKind::kWriteFailed, kName,
                                GameDir() + "data/full.dat",
                                platform::SystemError::FromErrno(c.reason)};
    EXPECT_EQ(ApplyPackageFile(kName, kVersion, PackageDir(), GameDir()), expected);
  }
}

TEST_F(ApplierTest, WriteFailureStopsTheWalkAndKeepsEarlierSections) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  std::filesystem::create_symlink("/dev/full", Game() / "full.dat");
  const ByteVector package = PackageWriter(kVersion)
                                 .Add("before.dat", Bytes("1"))
                                 .Add("full.dat", Bytes("x"))
                                 .Add("after.dat", Bytes("2"))
                                 .Build();
  EXPECT_FALSE(ApplyPackage(package));
  EXPECT_EQ(Messages(), ErrorBoxes({"写入文件[" + GameDir() +
                                    "full.dat]失败!\n请确认磁盘空间足够且游戏不在运行。"}));
  EXPECT_EQ(GameFile("before.dat"), "1");
  EXPECT_FALSE(std::filesystem::exists(Game() / "after.dat"));
}

// A pipe has no length to tell: its header reads fine but the body cannot
// be read whole, which fails without a message.
TEST_F(ApplierTest, BodyThatCannotBeReadWholeFailsSilently) {
  const std::filesystem::path pipe = Packages() / kName;
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const ByteVector package = PackageWriter(kVersion).Add("a.dat", Bytes("A")).Build();
  std::thread writer([&] {
    std::FILE* out = std::fopen(pipe.c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(package.data(), 1, package.size(), out);
    std::fclose(out);
  });
  CPatchPackage patch(kName, Sink());
  const bool applied = patch.Apply(kVersion, PackageDir(), GameDir());
  writer.join();
  EXPECT_FALSE(applied);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(Snapshot(Game()).empty());

  // The value behind the silence: the body, with no system cause.
  std::thread again([&] {
    std::FILE* out = std::fopen(pipe.c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(package.data(), 1, package.size(), out);
    std::fclose(out);
  });
  const std::optional<PackageError> error =
      ApplyPackageFile(kName, kVersion, PackageDir(), GameDir());
  again.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, PackageErrorKind::kShortBody);
  EXPECT_FALSE(error->system);
}

TEST_F(ApplierTest, UnreadablePackageCannotBeOpened) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  PutPackage(PackageWriter(kVersion).Build());
  std::filesystem::permissions(Packages() / kName, std::filesystem::perms::none);
  EXPECT_FALSE(Apply());
  EXPECT_EQ(Messages(), ErrorBoxes({"打开更新数据文件[patch1.2.6.vlmr]失败!\n"
                                    "请确认更新时游戏不在运行。"}));
}

}  // namespace
}  // namespace velmora::test
