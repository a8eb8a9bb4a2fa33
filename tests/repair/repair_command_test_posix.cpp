// velmora-patch publish --tree, check and repair as a publisher and a
// player run them: the real tool, the test publisher's key files, and a
// release folder served by nginx.
#include <gtest/gtest.h>

#include <filesystem>

#include "repair/repair_fixture.h"
#include "run/player_texts.h"
#include "support/marker_holder_posix.h"
#include "support/test_web.h"
#include "support/tool_run_posix.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Runs the built tool as a separate process and judges it by exit code, output and the files it
// leaves. Publishing writes straight into the folder the web server serves, so a release can be
// reached at once through the feed's address and, offline, through the path of its manifest. Most
// steps sign with one test key and check with its public half; the other public key belongs to no
// signature here and serves to be refused. Exit codes seen in these tests are 0 for success, 1 for
// findings or a refusal, 2 for a command without a source and 4 for a game or updater that is
// running.
const std::string kSecret = VELMORA_TEST_KEYS_DIR "/test-publisher.secret";
const std::string kPublic = VELMORA_TEST_KEYS_DIR "/test-publisher.pub";
const std::string kOtherPublic = VELMORA_TEST_KEYS_DIR "/test-other.pub";

class RepairCommandTest : public RepairFixture {
 protected:
  ToolRun Tool(const std::vector<std::string>& args) {
    fs::create_directories(m_scratch.Path() / "out");
    return RunProgram(VELMORA_PATCH_BINARY, args, m_scratch.Path() / "out");
  }
  std::string Served() { return Utf8PathText(m_web.Root()); }

  // Returns void because a failed ASSERT leaves the function it stands in with a plain return. The
  // seven blocks are three of big.pak and one for each of the other files but the empty one.
  void PublishAndInstallWithTheTool() {
    WriteTree(Tree("1.2.6"), "1.2.6");
    const ToolRun run =
        Tool({"publish", Served(), "--key", kSecret, "--tree", Utf8PathText(Tree("1.2.6"))});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("published manifest1.2.6.vlmf: 6 files, 7 new blocks"),
              std::string::npos)
        << run.out;
    fs::copy(Tree("1.2.6"), Game(), fs::copy_options::recursive);
  }

  TestWeb m_web;
};

TEST_F(RepairCommandTest, PublishListsTheManifestInTheFeedAndAddsNothingTheSecondTime) {
  PublishAndInstallWithTheTool();
  const std::string feed = ReadBytes(m_web.Root() / "velmora.feed");
  EXPECT_NE(feed.find("\"file\": \"manifest1.2.6.vlmf\""), std::string::npos) << feed;
  const ToolRun again =
      Tool({"publish", Served(), "--key", kSecret, "--tree", Utf8PathText(Tree("1.2.6"))});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("6 files, 0 new blocks (0 bytes added to the store)"), std::string::npos)
      << again.out;
}

TEST_F(RepairCommandTest, CheckAndRepairOnlineAndOffline) {
  PublishAndInstallWithTheTool();
  // A file the manifest doesn't know is listed, but it is no fault: the exit code stays 0 and the
  // text still says that the files are intact.
  WriteBytes(Game() / "screenshots/1.png", "mine");
  ToolRun run =
      Tool({"check", Utf8PathText(Game()), "--feed", m_web.Url(), "--public-key", kPublic});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "unknown screenshots/1.png\n");
  EXPECT_EQ(run.err, std::string(kFilesIntactText) + "\n");

  fs::remove(Game() / "data/a.map");
  WriteBytes(Game() / "bin/game.exe", "edited");
  run = Tool({"check", Utf8PathText(Game()), "--manifest", Served() + "/manifest1.2.6.vlmf",
              "--public-key", kPublic});
  EXPECT_EQ(run.exitCode, 1);
  // The lines with a state go to standard output, findings first and then unknown files; the text
  // for the player goes to standard error and leaves the unknown file out.
  EXPECT_EQ(run.out, "damaged bin/game.exe\nmissing data/a.map\nunknown screenshots/1.png\n");
  EXPECT_EQ(run.err, "发现2个游戏文件缺失或损坏：\nbin/game.exe\ndata/a.map\n请修复游戏文件。\n");

  run = Tool({"repair", Utf8PathText(Game()), "--feed", m_web.Url(), "--public-key", kPublic});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("repaired bin/game.exe\nrepaired data/a.map\n"), std::string::npos)
      << run.out;
  // The screenshot is the player's and not in the published tree, so it goes before the
  // comparison. The file comes first, as fs::remove takes a folder only when it is empty.
  fs::remove(Game() / "screenshots/1.png");
  fs::remove(Game() / "screenshots");
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));

  // Offline, from the store beside the manifest.
  fs::remove(Game() / "data/b.map");
  run = Tool({"repair", Utf8PathText(Game()), "--manifest", Served() + "/manifest1.2.6.vlmf",
              "--public-key", kPublic});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.6")));
}

TEST_F(RepairCommandTest, RefusedWhileTheGameOrAnotherUpdaterRunsOrWithoutAKeyThatSigned) {
  PublishAndInstallWithTheTool();
  fs::remove(Game() / "data/a.map");
  const std::vector<std::string> repair = {"repair",    Utf8PathText(Game()), "--feed",
                                           m_web.Url(), "--public-key",       kPublic};
  {
    HoldMarkerProcess game(VELMORA_PATCH_BINARY, "KESTREL_GAME_VLMR_KIVRUNNER_2010");
    // Without this wait the tool could start before the marker is held and carry out the repair.
    ASSERT_TRUE(game.WaitUntilHolding());
    const ToolRun run = Tool(repair);
    // The game or another updater runs: a status of its own, to wait and try again.
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, std::string(kGameRunningRepairText) + "\n");
  }
  {
    // The first holder is gone with its block, so this run meets the second marker alone. The
    // status is the same 4; the text tells the two cases apart.
    HoldMarkerProcess other(VELMORA_PATCH_BINARY, "KESTREL_GAME_PATCH_VLMR_2010");
    ASSERT_TRUE(other.WaitUntilHolding());
    const ToolRun run = Tool(repair);
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, std::string(kSecondInstallerText) + "\n");
  }
  const ToolRun run =
      Tool({"check", Utf8PathText(Game()), "--feed", m_web.Url(), "--public-key", kOtherPublic});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("没有有效的发行者签名!"), std::string::npos) << run.err;
  // Still missing: neither of the two refused repairs put the file back.
  EXPECT_FALSE(fs::exists(Game() / "data/a.map"));
  // With neither a feed nor a manifest there is nothing to check against, which is an error in the
  // command itself.
  EXPECT_EQ(Tool({"check", Utf8PathText(Game())}).exitCode, 2);
}

// An update with the feed mends a delta's target that is in another
// version from the store, says so and goes on; offline it refuses as ever.
TEST_F(RepairCommandTest, AnUpdateWithTheFeedMendsADeltaTargetFirst) {
  PublishAndInstallWithTheTool();
  WriteTree(Tree("1.2.7"), "1.2.7");
  const std::string package = Utf8PathText(m_scratch.Path() / "patch1.2.7.vlmr");
  // A delta holds the change from the 1.2.6 file, so it can't be applied to the a.map edited
  // below. The blocks of the 1.2.6 file are still in the store from the first publish.
  ToolRun run = Tool({"diff", Utf8PathText(Tree("1.2.6")), Utf8PathText(Tree("1.2.7")), package,
                      "--version", "1.2.7", "--delta", "--sign", kSecret});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Tool({"publish", Served(), "--key", kSecret, package});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  WriteBytes(Game() / "data/a.map", "edited by hand");
  const auto damaged = Files(Game());

  // Offline the package has to lie in the game's var/kiv already. It is copied in after the
  // snapshot was taken, so it must be removed again before the folder is compared.
  fs::copy_file(package, Game() / "var/kiv/patch1.2.7.vlmr");
  run = Tool({"update", Utf8PathText(Game()), "--offline", "--public-key", kPublic});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("]不是更新前的版本!"), std::string::npos) << run.err;
  fs::remove(Game() / "var/kiv/patch1.2.7.vlmr");
  EXPECT_EQ(Files(Game()), damaged);

  run = Tool({"update", Utf8PathText(Game()), "--feed", m_web.Url(), "--public-key", kPublic});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find(RepairedBeforeUpdateText("data/a.map")), std::string::npos) << run.err;
  // The package and the feed's serial are no part of tree 1.2.7, so both are taken out before the
  // comparison.
  fs::remove(Game() / "var/kiv/patch1.2.7.vlmr");
  fs::remove(Game() / "var/kiv/feed.serial");
  EXPECT_EQ(Files(Game()), Files(Tree("1.2.7")));
}

}  // namespace
}  // namespace velmora::test
