// What only a POSIX system lets a test arrange: links, a file written to
// while it is hashed, a repair cut off between its renames through the
// system-call table, and a full disk of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <cerrno>
#include <thread>

#include "platform/system_calls_posix.h"
#include "repair/repair_fixture.h"
#include "support/full_filesystem_posix.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Sets up states of the file system that portable calls can't produce and checks what the repair
// does to the game folder and to things outside it. A link in place of a file is replaced, but a
// linked folder on the way to a file stops the repair. Failures are forced from below: a replaced
// rename call fails at a chosen moment, and a small mounted disk is filled up. A failed rename may
// leave the folder half repaired, so there the test asks that the next run completes it; on the
// full disk nothing may have changed.
class GameRepairPosixTest : public RepairFixture {};

TEST_F(GameRepairPosixTest, ALinkWhereAFileBelongsIsReplacedButNotWhatItLeadsTo) {
  PublishAndInstall();
  const fs::path outside = m_scratch.Path() / "outside.txt";
  WriteBytes(outside, "not the game's");
  fs::remove(Game() / "data/a.map");
  fs::create_symlink(outside, Game() / "data/a.map");
  const GameCheckReport report = Check();
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].state, FileFinding::State::kNotAFile);
  EXPECT_EQ(report.findings[0].kind, platform::EntryKind::kLink);
  RepairSummary summary;
  ASSERT_FALSE(Repair(report, &summary));
  EXPECT_FALSE(fs::is_symlink(Game() / "data/a.map"));
  EXPECT_EQ(ReadBytes(outside), "not the game's");
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));
}

TEST_F(GameRepairPosixTest, ALinkedFolderOnTheWayIsNotWrittenThrough) {
  PublishAndInstall();
  const fs::path outside = m_scratch.Path() / "elsewhere";
  fs::create_directory(outside);
  // The files of data are now missing behind the link. Creating them by path would put them in the
  // outside folder, which is why it has to be empty at the end.
  fs::remove_all(Game() / "data");
  fs::create_directory_symlink(outside, Game() / "data");
  RepairSummary summary;
  const auto error = Repair(Check(), &summary);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, RepairError::Kind::kNotAFile);
  EXPECT_TRUE(fs::is_empty(outside));
}

// A published tree holds files only, each under a Name a manifest can
// carry: publishing refuses anything else and writes no manifest.
TEST_F(GameRepairPosixTest, PublishingRefusesALinkOrABadNameInATree) {
  // A POSIX file system accepts all three, so the refusal has to come from publishing. Here
  // nul.txt is an ordinary file and the backslash an ordinary character of a file name.
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"a link", [](const fs::path& tree) { fs::create_symlink("/etc/passwd", tree / "data/x"); }},
      {"a device name", [](const fs::path& tree) { WriteBytes(tree / "data/nul.txt", "x"); }},
      {"a backslash", [](const fs::path& tree) { WriteBytes(tree / "data/a\\b", "x"); }},
  };
  for (const auto& [what, spoil] : cases) {
    SCOPED_TRACE(what);
    // Tree and release start anew for each case. What an earlier case spoiled would otherwise make
    // the next publish throw for the wrong reason.
    fs::remove_all(Tree("1.2.6"));
    fs::remove_all(Release());
    WriteTree(Tree("1.2.6"), "1.2.6");
    spoil(Tree("1.2.6"));
    EXPECT_THROW(Publish({Tree("1.2.6")}), std::runtime_error);
    EXPECT_FALSE(fs::exists(Release() / "manifest1.2.6.vlmf"));
  }
}

TEST_F(GameRepairPosixTest, AFileWrittenToWhileItIsHashedIsReportedAsChanging) {
  PublishAndInstall();
  const std::string path = Utf8PathText(Game() / "data/big.pak");
  std::atomic<bool> stop{false};
  std::thread toucher([&] {
    std::int64_t tick = 1;
    while (!stop) {
      // Only the modification time moves, one second further each round (1000001, 1000002 and so
      // on); the access time is left out and the bytes stay the same. The file is thus reported
      // for changing, not for wrong content.
      const timespec times[2] = {{0, UTIME_OMIT}, {1000000 + tick++, 0}};
      utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  });
  const GameCheckReport report = Check();
  // The thread must be joined before the first ASSERT: a failed one leaves the test at once, and
  // destroying a thread that is still joinable ends the whole program. It also uses path and stop
  // by reference.
  stop = true;
  toucher.join();
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].entry.name, "data/big.pak");
  EXPECT_TRUE(report.findings[0].changing);
}

// Cut off after each rename in turn: the next run ends with every file
// right and nothing left over.
TEST_F(GameRepairPosixTest, ARepairCutOffBetweenItsRenamesIsFinishedByTheNext) {
  PublishAndInstall();
  const auto damage = [&] {
    fs::remove(Game() / "data/a.map");
    WriteBytes(Game() / "bin/game.exe", "old");
    WriteBytes(Game() / "var/kiv/update.ini", SettingsText("1.2.6") + "; edited\r\n");
  };
  // Three damaged files need three renames, so allowing 0, 1 and 2 fails the first, the second and
  // the third in turn. The damage is done again each round because the round before ended with a
  // repaired folder.
  for (int renamesAllowed = 0; renamesAllowed < 3; ++renamesAllowed) {
    SCOPED_TRACE(renamesAllowed);
    damage();
    {
      platform::SystemCallOverride override;
      // Static, because a lambda that is to become a plain function pointer can't capture a local
      // variable. It is set again each round, as its value outlives the loop body.
      static int left;
      left = renamesAllowed;
      override.Calls().rename = [](const char* from, const char* to) {
        // Fails exactly one call. With one rename allowed, the first call sees 1 and passes, the
        // second sees 0 and fails, and later ones see negative numbers and pass.
        if (left-- == 0) {
          errno = EIO;
          return -1;
        }
        return platform::RealSystemCalls().rename(from, to);
      };
      RepairSummary summary;
      const auto error = Repair(Check(), &summary);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, RepairError::Kind::kWriteFailed);
    }
    // The override ended with the block above, so this repair renames for real. It starts from a
    // new check, since some files may already be in place.
    RepairSummary summary;
    ASSERT_FALSE(Repair(Check(), &summary));
    EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));
  }
}

TEST_F(GameRepairPosixTest, AFullDiskStopsTheRepairWithNothingChanged) {
  FullFilesystem disk("12m");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  WriteTree(Tree("1.2.6"), "1.2.6");
  Publish({Tree("1.2.6")});
  const fs::path game = disk.Path() / "game";
  fs::copy(Tree("1.2.6"), game, fs::copy_options::recursive);
  fs::remove(game / "data/big.pak");
  // Filled after big.pak is removed, so that the room it gave up is taken as well and its
  // replacement can't fit.
  disk.Fill();
  const auto before = Files(game);
  ManifestError manifestError;
  auto reader =
      ManifestReader::Open(ManifestPath(), Keys(), kTestGame, std::nullopt, &manifestError);
  ASSERT_TRUE(reader);
  GameCheckReport report;
  ASSERT_FALSE(CheckGame(Utf8PathText(game) + "/", *reader, {}, &report));
  ASSERT_EQ(report.findings.size(), 1u);
  RepairOptions options;
  // Staging lies on the full disk too. In a folder elsewhere the fetched pieces would find room,
  // and the lack of space would show later or not at all.
  options.stagingDir = Utf8PathText(game) + "/var/kiv/";
  FolderPieceSource source(ReleaseDir());
  RepairSummary summary;
  const auto error = RepairGame(Utf8PathText(game) + "/", report, source, options, &summary);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, RepairError::Kind::kWriteFailed);
  EXPECT_EQ(Files(game), before);
}

}  // namespace
}  // namespace velmora::test
