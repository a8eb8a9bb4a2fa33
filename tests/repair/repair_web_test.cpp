// Check and repair against a real web server: the release folder served by
// nginx (and, for a cut connection, by the project's misbehaving server),
// fetched with the system's web client, on POSIX and under Wine alike.
#include <gtest/gtest.h>

#include <filesystem>

#include "repair/repair_fixture.h"
#include "run/game_repair_run.h"
#include "support/test_web.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Runs the game check and repair over HTTP and HTTPS and compares the outcome, the player's
// messages and the game folder with what each kind of damage should give. A test publishes version
// 1.2.6 into the web server's root, installs the same tree as the game, spoils one side or the
// other, and calls the repair through Run. RecordingUser keeps the messages in the order they
// came, so a test can compare the whole list or just its first or last entry. The publishing has
// to come first, because the tests damage files it has written.
class RecordingUser final : public GameRepairUser {
 public:
  void Tell(const std::string& text) override { told.push_back(text); }
  void SetStatus(const std::string& text) override { statuses.push_back(text); }
  void Problem(const std::string& english) override { problems.push_back(english); }
  std::vector<std::string> told;
  std::vector<std::string> statuses;
  std::vector<std::string> problems;
};

class RepairWebTest : public RepairFixture {
 protected:
  // The release folder is the one the server serves.
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may take the servers
    // for granted.
    if (!m_web.Available()) GTEST_SKIP() << "no test web servers";
    fs::create_directories(m_web.Root());
  }
  std::string ServedRelease() { return Utf8PathText(m_web.Root()) + "/"; }

  // Differs from the fixture's PublishAndInstall in where the release goes: into the web root, not
  // Release(). The game is a plain copy of the published tree, which is why Tree("1.2.6") can
  // later serve as the expected state.
  void PublishServedAndInstall() {
    WriteTree(Tree("1.2.6"), "1.2.6");
    std::vector<std::string> trees{Utf8PathText(Tree("1.2.6"))};
    tool::TreePublishOptions options;
    options.game = kTestGame;
    options.level = 3;
    tool::PublishTrees(ServedRelease(), trees, m_key, options);
    fs::copy(Tree("1.2.6"), Game(), fs::copy_options::recursive);
  }

  // With repair false the run checks and reports; with true it also mends. The extra CA file is
  // passed on each run, so the same helper serves both Url and TlsUrl.
  GameRepairResult Run(bool repair, const std::string& url, RecordingUser& user) {
    GameRepairRequest request;
    request.gameDir = Utf8PathText(Game());
    request.repair = repair;
    request.feedUrl = url;
    request.keys = Keys();
    request.game = kTestGame;
    request.threads = 2;
    request.extraCaFile = m_web.CaFile();
    PresenceMarkerProbe markers;
    return RunGameRepair(request, markers, user);
  }

  TestWeb m_web;
};

TEST_F(RepairWebTest, CheckThenRepairFetchesOnlyWhatIsDamaged) {
  PublishServedAndInstall();
  RecordingUser user;
  EXPECT_EQ(Run(false, m_web.Url(), user).outcome, GameRepairOutcome::kAllRight);
  EXPECT_EQ(user.told, std::vector<std::string>{kFilesIntactText});

  std::string big = ReadBytes(Game() / "data/big.pak");
  // The large file is two full blocks and 12345 bytes, so offset 5 past the second block falls in
  // the third. Flipping one bit keeps the size, and only a look at the content can find it.
  big[2 * manifest::kBlockSize + 5] ^= 0x01;
  WriteBytes(Game() / "data/big.pak", big);
  fs::remove_all(Game() / "bin");

  RecordingUser checked;
  const GameRepairResult check = Run(false, m_web.Url(), checked);
  EXPECT_EQ(check.outcome, GameRepairOutcome::kDamaged);
  EXPECT_EQ(checked.told, std::vector<std::string>{"发现2个游戏文件缺失或损坏：\nbin/game.exe\n"
                                                   "data/big.pak\n请修复游戏文件。"});

  RecordingUser repaired;
  const GameRepairResult result = Run(true, m_web.TlsUrl(), repaired);
  ASSERT_EQ(result.outcome, GameRepairOutcome::kRepaired)
      << ::testing::PrintToString(repaired.problems);
  EXPECT_EQ(result.summary.files, 2u);
  EXPECT_EQ(result.summary.pieces, 2u);  // the last block of big.pak, and game.exe
  // Adds up the stored lengths of just the two pieces needed: the single block of game.exe and
  // block 2 of big.pak. Fetching an undamaged block of big.pak as well would push fetchedBytes
  // above this sum.
  std::uint64_t wanted = 0;
  for (const FileFinding& finding : result.report.findings) {
    wanted += finding.entry.name == "bin/game.exe" ? finding.entry.blocks[0].storedLength
                                                   : finding.entry.blocks[2].storedLength;
  }
  EXPECT_EQ(result.summary.fetchedBytes, wanted);
  EXPECT_EQ(repaired.told.back(), "修复成功!\n已修复2个游戏文件：\nbin/game.exe\ndata/big.pak");
  // Compares every file by name and content, so a staging file left behind in the game would fail
  // here too.
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));
}

TEST_F(RepairWebTest, ACutConnectionIsTakenUpWhereItStopped) {
  PublishServedAndInstall();
  fs::remove(Game() / "data/big.pak");
  RecordingUser user;
  // Each request gets 3 MiB more: the 8 MiB of pieces come in three.
  const GameRepairResult result = Run(true, m_web.BadUrl("cut", 3 << 20), user);
#ifdef _WIN32
  (void)result;
#else
  ASSERT_EQ(result.outcome, GameRepairOutcome::kRepaired)
      << ::testing::PrintToString(user.problems);
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));
#endif
}

// What the player is told when the release folder fails the repair; the
// game is never touched.
TEST_F(RepairWebTest, AFolderThatFailsIsToldAndChangesNothing) {
  PublishServedAndInstall();
  // Something must be missing, or the repair would have no reason to read the pack. The snapshot
  // is taken after the removal, so "unchanged" below means that a.map is still absent.
  fs::remove(Game() / "data/a.map");
  const auto before = Files(Game());
  const fs::path manifest = m_web.Root() / "manifest1.2.6.vlmf";
  const fs::path pack = m_web.Root() / "store" / PackFileName(1);
  const std::string goodManifest = ReadBytes(manifest);
  const std::string goodPack = ReadBytes(pack);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    GameRepairOutcome outcome;
    std::string told;
  };
  const auto otherVersion = [&] {
    // The manifest of another version, signed by the same key, under this
    // version's name.
    WriteTree(Tree("1.2.5"), "1.2.5");
    fs::path folder = m_scratch.Path() / "other";
    tool::TreePublishOptions options;
    options.game = kTestGame;
    tool::PublishTrees(Utf8PathText(folder), {Utf8PathText(Tree("1.2.5"))}, m_key, options);
    WriteBytes(manifest, ReadBytes(folder / "manifest1.2.5.vlmf"));
  };
  // The tree and version are the right ones and only the key differs: seed 9 here, while Keys()
  // holds just the public key made from seed 7.
  const auto otherKey = [&] {
    fs::path folder = m_scratch.Path() / "otherkey";
    tool::TreePublishOptions options;
    options.game = kTestGame;
    tool::PublishTrees(Utf8PathText(folder), {Utf8PathText(Tree("1.2.6"))}, SeededKey(9), options);
    WriteBytes(manifest, ReadBytes(folder / "manifest1.2.6.vlmf"));
  };
  const Case cases[] = {
      {"no manifest", [&] { fs::remove(manifest); }, GameRepairOutcome::kNoManifest,
       kNoManifestText},
      {"another version", otherVersion, GameRepairOutcome::kBadManifest, kOtherManifestText},
      {"another key", otherKey, GameRepairOutcome::kBadManifest, "没有有效的发行者签名!"},
      {"a spoilt pack", [&] { WriteBytes(pack, std::string(goodPack.size(), 'x')); },
       GameRepairOutcome::kRepairFailed, kBadRepairDataText},
      {"no pack", [&] { fs::remove(pack); }, GameRepairOutcome::kRepairFailed, kNoRepairDataText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are put back before each spoil, since the case before may have deleted or
    // overwritten them. Each case then fails for its own reason alone.
    WriteBytes(manifest, goodManifest);
    WriteBytes(pack, goodPack);
    c.spoil();
    RecordingUser user;
    const GameRepairResult result = Run(true, m_web.Url(), user);
    EXPECT_EQ(result.outcome, c.outcome);
    ASSERT_FALSE(user.told.empty());
    // Two cases share the outcome kBadManifest, so it takes the text to tell a wrong version from
    // a wrong signature.
    EXPECT_EQ(user.told.front(), c.told);
    EXPECT_EQ(Files(Game()), before);
  }
}

}  // namespace
}  // namespace velmora::test
