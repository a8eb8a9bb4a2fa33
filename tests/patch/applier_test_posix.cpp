// Applier cases that need POSIX file-system features: permissions, a full
// file system, FIFOs and devices.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "applier_fixture.h"
#include "elf_fixture.h"
#include "patch/delta_match.h"
#include "patch/package2_writer.h"
#include "patch/program_forms.h"
#include "platform/system_calls_posix.h"
#include "support/full_filesystem_posix.h"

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

// A disk that is full: every write, flush or close that fails is
// reported, also where the length change after it succeeds (a MODI that
// grows its file), with the room the rest of the package needs (a file's
// growth, a new file's size), and the walk stops there.
TEST_F(ApplierTest, WriteFailuresOnAFullDiskAreReportedWithTheTarget) {
  FullFilesystem disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const std::filesystem::path game = disk.Path() / "game";
  WriteBytes(game / "data/grow.dat", "0123456789");
  disk.Fill();
  const std::string gameDir = game.string() + "/";
  // Beyond the file's only page, so that the bytes need new ones.
  const std::int32_t pastThePage = 8192;
  struct Case {
    const char* label;
    const char* name;
    ByteVector package;
    const char* room;
  } cases[] = {
      {"MODI: small chunks gathered, written at the flush", "data/grow.dat",
       PackageWriter(kVersion)
           .Modify("data/grow.dat", 20000, {{pastThePage, Bytes("data")}, {0, Bytes("more")}})
           .Build(),
       "20 KB"},
      {"MODI: one large chunk written at once", "data/grow.dat",
       PackageWriter(kVersion)
           .Modify("data/grow.dat", 200000, {{pastThePage, ByteVector(100000, 'L')}})
           .Build(),
       "196 KB"},
      {"ADDF: content written at the close", "data/new.dat",
       PackageWriter(kVersion).Add("data/new.dat", ByteVector(100, 'x')).Build(), "1 KB"},
      {"ADDF: a large content", "data/big.dat",
       PackageWriter(kVersion).Add("data/big.dat", ByteVector(100000, 'x')).Build(), "98 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClearMessages();
    PutPackage(c.package);
    CPatchPackage package({kName, kVersion, PackageDir(), gameDir}, Sink(), Unkeyed());
    EXPECT_FALSE(package.Apply());
    EXPECT_EQ(Messages(), ErrorBoxes({std::string("磁盘空间不足! 安装patch1.2.6.vlmr需要") +
                                      c.room + "的可用空间。"}));
    // The value behind the box keeps the target and the system's reason.
    const std::optional<PackageError> error =
        ApplyPackageFile({kName, kVersion, PackageDir(), gameDir}, Unkeyed(), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, PackageErrorKind::kNoRoom);
    EXPECT_EQ(error->path, gameDir + c.name);
    EXPECT_EQ(error->system, platform::SystemError::FromErrno(ENOSPC));
    EXPECT_EQ(package_messages::RoomText(error->needed), c.room);
  }
}

TEST_F(ApplierTest, WriteFailureStopsTheWalkAndKeepsEarlierSections) {
  FullFilesystem disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const std::filesystem::path game = disk.Path() / "game";
  WriteBytes(game / "before.dat", "0123456789");
  WriteBytes(game / "after.dat", "old");
  disk.Fill();
  const std::string gameDir = game.string() + "/";
  // before.dat fits in the page that its section frees when it empties it.
  PutPackage(PackageWriter(kVersion)
                 .Add("before.dat", Bytes("1"))
                 .Add("full.dat", ByteVector(10000, 'x'))
                 .Add("after.dat", Bytes("2"))
                 .Build());
  CPatchPackage package({kName, kVersion, PackageDir(), gameDir}, Sink(), Unkeyed());
  EXPECT_FALSE(package.Apply());
  // The room of full.dat; after.dat grows by nothing.
  EXPECT_EQ(Messages(), ErrorBoxes({"磁盘空间不足! 安装patch1.2.6.vlmr需要10 KB的可用空间。"}));
  EXPECT_EQ(ReadBytes(game / "after.dat"), "old");
}

// A Skip beyond the file system's largest file size is refused there: the
// section fails, nothing is written, and the file keeps its length rather
// than a huge apparent size.
TEST_F(ApplierTest, MoveBeyondTheLargestFileSizeFailsTheSection) {
  PutGameFile("m.dat", "0123456789");
  {
    const int fd = open((Game() / "m.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool taken = lseek(fd, static_cast<off_t>(INT32_MAX) * 8200, SEEK_SET) >= 0;
    close(fd);
    if (taken) GTEST_SKIP() << "this file system takes a position beyond 16 TiB";
  }
  std::vector<Chunk> chunks(8200, Chunk{INT32_MAX, {}});
  chunks.push_back({0, Bytes("X")});
  EXPECT_FALSE(ApplyPackage(PackageWriter(kVersion).Lzo1x().Modify("m.dat", 10, chunks).Build()));
  EXPECT_EQ(Messages(), ErrorBoxes({"写入文件[" + GameDir() +
                                    "m.dat]失败!\n请确认磁盘空间足够且游戏不在运行。"}));
  EXPECT_EQ(GameFile("m.dat"), "0123456789");
}

// Only a regular file is a game file: a FIFO, which would hold the open
// for ever, or a device is refused with the open message of its section,
// and nothing is written to it.
TEST_F(ApplierTest, TargetsThatAreNoRegularFilesCannotBeOpened) {
  std::filesystem::create_directory(Game() / "data");
  ASSERT_EQ(mkfifo((Game() / "data/fifo.dat").c_str(), 0600), 0);
  const bool haveDevice = std::filesystem::exists("/dev/full");
  if (haveDevice) std::filesystem::create_symlink("/dev/full", Game() / "data/device.dat");
  const std::string tail = "]失败!\n请确认更新时游戏不在运行。";
  struct Case {
    const char* name;
    bool modify;
  } cases[] = {{"data/fifo.dat", false},
               {"data/fifo.dat", true},
               {"data/device.dat", false},
               {"data/device.dat", true}};
  for (const Case& c : cases) {
    if (!haveDevice && std::string(c.name) == "data/device.dat") continue;
    SCOPED_TRACE(std::string(c.name) + (c.modify ? " (MODI)" : " (ADDF)"));
    ClearMessages();
    PackageWriter writer(kVersion);
    if (c.modify) {
      writer.Modify(c.name, 4, {{0, Bytes("data")}});
    } else {
      writer.Add(c.name, Bytes("content"));
    }
    EXPECT_FALSE(ApplyPackage(writer.Build()));
    EXPECT_EQ(Messages(), ErrorBoxes({(c.modify ? "打开要更新的文件[" : "增添文件[") + GameDir() +
                                      c.name + tail}));
  }
  EXPECT_TRUE(std::filesystem::is_fifo(Game() / "data/fifo.dat"));
}

// A package that is a FIFO would wait for a writer for ever.
TEST_F(ApplierTest, PackageThatIsAFifoCannotBeOpened) {
  ASSERT_EQ(mkfifo((Packages() / kName).c_str(), 0600), 0);
  EXPECT_FALSE(Apply());
  EXPECT_EQ(Messages(), ErrorBoxes({"打开更新数据文件[patch1.2.6.vlmr]失败!\n"
                                    "请确认更新时游戏不在运行。"}));
  EXPECT_TRUE(Snapshot(Game()).empty());

  // The layer's own refusal: no system reason.
  const PackageError expected{
      PackageErrorKind::kCannotOpenPackage, kName, PackageDir() + kName, {}};
  EXPECT_EQ(ApplyPackageFile(Target(), Unkeyed(), nullptr), expected);
}

TEST_F(ApplierTest, UnreadablePackageCannotBeOpened) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  PutPackage(PackageWriter(kVersion).Build());
  std::filesystem::permissions(Packages() / kName, std::filesystem::perms::none);
  EXPECT_FALSE(Apply());
  EXPECT_EQ(Messages(), ErrorBoxes({"打开更新数据文件[patch1.2.6.vlmr]失败!\n"
                                    "请确认更新时游戏不在运行。"}));
}

// The old form of a program is mapped for its blocks; where the system
// cannot map it, it is read in windows and the program is rebuilt all the same.
TEST_F(ApplierTest, AProgramIsRebuiltWhereItsOldFormCannotBeMapped) {
  const ByteVector oldBytes = MakeElf({400, {}, 1});
  const ByteVector newBytes = MakeElf({400, {3, 150}, 2});
  const std::optional<package::ProgramForms> forms =
      package::FindProgramForms(oldBytes, newBytes, {});
  ASSERT_TRUE(forms.has_value());
  const ByteVector section = TransformedDeltaSectionBytes(
      "bin/game", oldBytes, newBytes, package::LabelTransformOf(forms->recipe),
      package::EncodeLabelRecipe(forms->recipe), forms->oldForm, forms->newForm,
      package::MatchDelta(forms->oldForm, forms->newForm));
  std::filesystem::create_directories(Game() / "bin");
  PutGameFile("bin/game", AsText(oldBytes));
  platform::SystemCallOverride override;
  override.Calls().mmap = [](void*, size_t, int, int, int, off_t) -> void* {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  ASSERT_TRUE(ApplyPackage(Package2Writer(kVersion).Section(section).Build()))
      << ::testing::PrintToString(Messages());
  EXPECT_TRUE(GameFile("bin/game") == AsText(newBytes));
}

}  // namespace
}  // namespace velmora::test
