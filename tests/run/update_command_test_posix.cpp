// velmora-patch update, run as a separate program on real game folders:
// the demo game, a running game, another updater, nothing to apply, a
// failing package, a terminal, and the usage.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run/installer_guard.h"
#include "run/update_run.h"
#include "support/run_test_support.h"
#include "support/marker_fixture_posix.h"
#include "support/tool_run_posix.h"

namespace velmora::test {
namespace {

constexpr const char* kReminder = "请确认游戏不在运行!\n";

class UpdateCommandTest : public PrivateMarkersTest {
 protected:
  ToolRun Update(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::vector<std::string> all{"update"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(VELMORA_PATCH_BINARY, all, m_output.Path(), cwd);
  }
  ToolRun UpdateGame() { return Update({m_game.Text()}); }

  ScratchFolder m_output;
  ScratchFolder m_game;
};

TEST_F(UpdateCommandTest, TakesTheDemoGameFrom125To127) {
  ASSERT_EQ(RunProgram(VELMORA_DEMO_BINARY, {m_game.Text()}, m_output.Path()).exitCode, 0);
  const ToolRun run = UpdateGame();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, std::string(kReminder) +
                         "正在更新 patch1.2.6.vlmr\n"
                         "正在更新 patch1.2.7.vlmr\n"
                         "成功更新到 1.2.7\n"
                         "更新成功!\n");
  EXPECT_EQ(run.out, "1.2.7\n");
  const ToolRun version =
      RunProgram(VELMORA_PATCH_BINARY, {"version", m_game.Text()}, m_output.Path());
  EXPECT_EQ(version.out, "1.2.7\n");
  // Nothing is left to do, which has an exit status of its own; the
  // version reached is the installed one.
  const ToolRun again = UpdateGame();
  EXPECT_EQ(again.exitCode, 3);
  EXPECT_EQ(again.err, "没有发现patch1.2.8.vlmr\n");
  EXPECT_EQ(again.out, "1.2.7\n");
  // The updater's marker was given up when the command ended.
  EXPECT_FALSE(platform::PresenceMarker::IsHeld(kInstallerMarker));
}

// Standard error on a terminal: the status lines are held open for the
// progress of their package, yet the player reads the same lines, since
// the demo packages take less than a second.
TEST_F(UpdateCommandTest, ReadsTheSameOnATerminal) {
  ASSERT_EQ(RunProgram(VELMORA_DEMO_BINARY, {m_game.Text()}, m_output.Path()).exitCode, 0);
  const ToolRun run = RunProgramOnTerminal(VELMORA_PATCH_BINARY, {"update", m_game.Text()});
  EXPECT_EQ(run.exitCode, 0);
  // The terminal turns each line break into CR LF.
  EXPECT_EQ(run.err,
            "请确认游戏不在运行!\r\n"
            "正在更新 patch1.2.6.vlmr\r\n"
            "正在更新 patch1.2.7.vlmr\r\n"
            "成功更新到 1.2.7\r\n"
            "更新成功!\r\n");
}

// With no delay before it, each bzip2 package's status line gets the
// decoder's progress drawn in place, on any number of threads.
TEST_F(UpdateCommandTest, ShowsTheProgressOfAPackageOnATerminal) {
  WriteSettings(m_game.Path(), "1.2.5");
  WritePackage(m_game.Path(), V(1, 2, 6));
  WritePackage(m_game.Path(), V(1, 2, 7));
  for (const std::vector<std::string>& threads :
       {std::vector<std::string>{}, {"--threads", "1"}, {"--threads=4"}}) {
    SCOPED_TRACE(threads.empty() ? "(default)" : threads.back());
    WriteSettings(m_game.Path(), "1.2.5");
    std::vector<std::string> args{"update", m_game.Text()};
    args.insert(args.end(), threads.begin(), threads.end());
    const ToolRun run = RunProgramOnTerminal(VELMORA_PATCH_BINARY, args, "0");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err,
              "请确认游戏不在运行!\r\n"
              "正在更新 patch1.2.6.vlmr\r正在更新 patch1.2.6.vlmr 100%\r\n"
              "正在更新 patch1.2.7.vlmr\r正在更新 patch1.2.7.vlmr 100%\r\n"
              "成功更新到 1.2.7\r\n"
              "更新成功!\r\n");
  }
  // Not on a terminal, nothing changes.
  WriteSettings(m_game.Path(), "1.2.5");
  const ToolRun plain = Update({m_game.Text(), "--threads", "2"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.err, std::string(kReminder) +
                           "正在更新 patch1.2.6.vlmr\n"
                           "正在更新 patch1.2.7.vlmr\n"
                           "成功更新到 1.2.7\n"
                           "更新成功!\n");
}

// --dry-run goes through discovery, the markers and every package's checks,
// lists what each would write and leaves the folder as it was; a later
// package may patch a file that an earlier one would add.
TEST_F(UpdateCommandTest, DryRunListsEachPackageAndTouchesNothing) {
  WriteSettings(m_game.Path(), "1.2.5");
  WritePackage(m_game.Path(), V(1, 2, 6));
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 7)),
             PackageBytes(V(1, 2, 7), {Truncate("build6.txt", 3), AddFile("build7.txt", "7")}));
  const ToolRun dry = Update({m_game.Text(), "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "patch1.2.6.vlmr: would add build6.txt (13 bytes)\n"
            "patch1.2.6.vlmr: would add var/kiv/update.ini (26 bytes)\n"
            "patch1.2.7.vlmr: would modify build6.txt (to 3 bytes)\n"
            "patch1.2.7.vlmr: would add build7.txt (1 byte)\n"
            "1.2.5\n");
  EXPECT_EQ(dry.err, std::string(kReminder) +
                         "velmora-patch: dry run: nothing was written; the update would reach "
                         "1.2.7\n");
  EXPECT_FALSE(Applied(m_game.Path(), 6));
  EXPECT_FALSE(Applied(m_game.Path(), 7));
  // On a terminal, the decoding of each package shows its progress.
  const ToolRun terminal =
      RunProgramOnTerminal(VELMORA_PATCH_BINARY, {"update", m_game.Text(), "--dry-run"}, "0");
  EXPECT_EQ(terminal.exitCode, 0);
  EXPECT_EQ(terminal.err,
            "请确认游戏不在运行!\r\n"
            "\rvelmora-patch: checking patch1.2.6.vlmr 100%\r\n"
            "\rvelmora-patch: checking patch1.2.7.vlmr 100%\r\n"
            "velmora-patch: dry run: nothing was written; the update would reach 1.2.7\r\n");
  EXPECT_FALSE(Applied(m_game.Path(), 6));

  // It stops where the update would: a running game, a failing package.
  {
    MarkerHolder game(kRunnerMarker);
    const ToolRun running = Update({m_game.Text(), "--dry-run"});
    EXPECT_EQ(running.exitCode, 4);
    EXPECT_EQ(running.err, std::string(kReminder) + "请退出正在运行的游戏才可以正确更新。\n");
  }
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 7)),
             PackageBytes(V(1, 2, 7), {Truncate("gone.txt", 3)}));
  const ToolRun failing = Update({m_game.Text(), "--dry-run"});
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_EQ(failing.out,
            "patch1.2.6.vlmr: would add build6.txt (13 bytes)\n"
            "patch1.2.6.vlmr: would add var/kiv/update.ini (26 bytes)\n1.2.5\n");
  EXPECT_EQ(failing.err, std::string(kReminder) + "打开要更新的文件[" + m_game.Text() +
                             "/gone.txt]失败!\n请确认更新时游戏不在运行。\nvelmora-patch: " +
                             m_game.Text() + "/gone.txt: No such file or directory\n更新失败!\n");
  EXPECT_FALSE(Applied(m_game.Path(), 6));
  // Nothing found has its own exit status in a dry run too.
  WriteSettings(m_game.Path(), "1.2.9");
  EXPECT_EQ(Update({m_game.Text(), "--dry-run"}).exitCode, 3);
}

TEST_F(UpdateCommandTest, RefusesWhileTheGameRuns) {
  WriteSettings(m_game.Path(), "1.2.5");
  WritePackage(m_game.Path(), V(1, 2, 6));
  for (const char* marker : {kRunnerMarker, kLauncherMarker}) {
    SCOPED_TRACE(marker);
    MarkerHolder game(marker);
    const ToolRun run = UpdateGame();
    // A status of its own: a script may wait and try again.
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, std::string(kReminder) + "请退出正在运行的游戏才可以正确更新。\n");
    EXPECT_EQ(run.out, "1.2.5\n");
    EXPECT_FALSE(Applied(m_game.Path(), 6));
  }
  // The game has ended: the same command goes through.
  const ToolRun run = UpdateGame();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(Applied(m_game.Path(), 6));
}

TEST_F(UpdateCommandTest, RefusesWhileAnotherUpdaterRuns) {
  WriteSettings(m_game.Path(), "1.2.5");
  WritePackage(m_game.Path(), V(1, 2, 6));
  {
    MarkerHolder window(kInstallerMarker);
    const ToolRun run = UpdateGame();
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.err, std::string(kSecondInstallerText) + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Applied(m_game.Path(), 6));
  }
  EXPECT_EQ(UpdateGame().exitCode, 0);
}

TEST_F(UpdateCommandTest, FailingPackageStopsTheRun) {
  WriteSettings(m_game.Path(), "1.2.5");
  WritePackage(m_game.Path(), V(1, 2, 6));
  // The second package carries the wrong version in its header.
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 7)),
             PackageBytes(V(1, 2, 8), {AddFile("build7.txt", "x")}));
  WritePackage(m_game.Path(), V(1, 2, 8));
  const ToolRun run = UpdateGame();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, std::string(kReminder) +
                         "正在更新 patch1.2.6.vlmr\n"
                         "正在更新 patch1.2.7.vlmr\n"
                         "patch1.2.7.vlmr版本号错误!\n"
                         "更新patch1.2.7.vlmr失败!\n"
                         "更新失败!\n");
  EXPECT_EQ(run.out, "1.2.6\n");
  EXPECT_TRUE(Applied(m_game.Path(), 6));
  EXPECT_FALSE(Applied(m_game.Path(), 8));
}

// What stops a package is told as `apply` tells it: the player's text,
// then the system's reason, and a package cut short gets the tool's line.
TEST_F(UpdateCommandTest, FailingPackageIsReportedWithTheSystemsReason) {
  WriteSettings(m_game.Path(), "1.2.5");
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 6)),
             PackageBytes(V(1, 2, 6), {Truncate("gone.txt", 3)}));
  const ToolRun missing = UpdateGame();
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, std::string(kReminder) + "正在更新 patch1.2.6.vlmr\n打开要更新的文件[" +
                             m_game.Text() + "/gone.txt]失败!\n请确认更新时游戏不在运行。\n" +
                             "velmora-patch: " + m_game.Text() +
                             "/gone.txt: No such file or directory\n" +
                             "更新patch1.2.6.vlmr失败!\n更新失败!\n");

  std::string cut = PackageBytes(V(1, 2, 6), {AddFile("build6.txt", "x")});
  cut.resize(5);  // not even a header
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 6)), cut);
  const ToolRun shortBody = UpdateGame();
  EXPECT_EQ(shortBody.exitCode, 1);
  EXPECT_NE(shortBody.err.find("patch1.2.6.vlmr could not be read whole\n更新patch1.2.6.vlmr失败!"),
            std::string::npos)
      << shortBody.err;
  EXPECT_EQ(shortBody.out, "1.2.5\n");
}

// --original starts at build 1 whatever the installed build; a relative
// GAME_DIR, even one shorter than three bytes, names the folder below the
// current directory.
TEST_F(UpdateCommandTest, OriginalModeAndRelativeFolder) {
  const fs::path game = m_game.Path() / "g";
  WriteSettings(game, "1.2.5");
  WritePackage(game, V(1, 2, 1));
  WritePackage(game, V(1, 2, 2));
  WritePackage(game, V(1, 2, 6));
  const ToolRun original = Update({"g", "--original"}, m_game.Path());
  // Build 3 is missing, and 6 is left after it.
  EXPECT_EQ(original.exitCode, 5) << original.err;
  EXPECT_EQ(original.out, "1.2.2\n");
  EXPECT_TRUE(Applied(game, 1));
  EXPECT_TRUE(Applied(game, 2));
  EXPECT_FALSE(Applied(game, 6));

  // As if 1.2.5 were installed again over the original client.
  WriteSettings(game, "1.2.5");
  const ToolRun patched = Update({"g"}, m_game.Path());
  EXPECT_EQ(patched.exitCode, 0) << patched.err;
  EXPECT_EQ(patched.out, "1.2.6\n");
  EXPECT_TRUE(Applied(game, 6));
}

// A missing package ends the run with a status of its own, after the
// packages before it, and the player is told which were left; the version
// reached is the one the settings file records, whatever the packages were
// named.
TEST_F(UpdateCommandTest, GapAndTheVersionReadBack) {
  WriteSettings(m_game.Path(), "1.2.5");
  WritePackage(m_game.Path(), V(1, 2, 6));
  WritePackage(m_game.Path(), V(1, 2, 8));
  const ToolRun gap = UpdateGame();
  EXPECT_EQ(gap.exitCode, 5);
  EXPECT_EQ(gap.err, std::string(kReminder) +
                         "正在更新 patch1.2.6.vlmr\n"
                         "成功更新到 1.2.6\n"
                         "没有发现patch1.2.7.vlmr，patch1.2.8.vlmr没有安装。\n"
                         "请先下载缺少的补丁，再更新一次。\n");
  EXPECT_EQ(gap.out, "1.2.6\n");
  EXPECT_FALSE(Applied(m_game.Path(), 8));
  // Nothing before the gap: the same status, nothing touched.
  const ToolRun first = UpdateGame();
  EXPECT_EQ(first.exitCode, 5);
  EXPECT_EQ(first.err,
            "没有发现patch1.2.7.vlmr，patch1.2.8.vlmr没有安装。\n"
            "请先下载缺少的补丁，再更新一次。\n");
  EXPECT_EQ(first.out, "1.2.6\n");

  // A package named 1.2.7 whose settings file says 1.2.9.
  WriteBytes(PackagePath(m_game.Path(), V(1, 2, 7)),
             PackageBytes(V(1, 2, 7), {AddFile("var/kiv/update.ini", SettingsText("1.2.9"))}));
  std::filesystem::remove(PackagePath(m_game.Path(), V(1, 2, 8)));
  const ToolRun claimed = UpdateGame();
  EXPECT_EQ(claimed.exitCode, 0);
  EXPECT_EQ(claimed.err, std::string(kReminder) +
                             "正在更新 patch1.2.7.vlmr\n"
                             "成功更新到 1.2.9\n"
                             "更新成功!\n");
  EXPECT_EQ(claimed.out, "1.2.9\n");
}

TEST_F(UpdateCommandTest, FolderWithoutVersion) {
  const ToolRun run = UpdateGame();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, std::string(kNoVersionText) + "\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(UpdateCommandTest, UsageErrorsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {m_game.Text(), m_game.Text()},
      {m_game.Text(), "--original", "--original"},
      {m_game.Text(), "--fast"},
      {m_game.Text(), "--threads"},
      {m_game.Text(), "--threads", "0"},
      {m_game.Text(), "--threads=17"},
      {m_game.Text(), "--threads", "2", "--threads=2"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    const ToolRun run = Update(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(
        run.err.find("  velmora-patch update GAME_DIR [--original] [--threads N] [--dry-run]\n"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(UpdateCommandTest, VersionAndHelp) {
  const ToolRun version = RunProgram(VELMORA_PATCH_BINARY, {"--version"}, m_output.Path());
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("velmora-patch ") + VELMORA_VERSION +
                             "\npublisher keys: none\nfeed: none\n");
  EXPECT_EQ(RunProgram(VELMORA_PATCH_BINARY, {"--version", "x"}, m_output.Path()).exitCode, 2);
  // A keyed build names its keys (the test publisher's).
  const ToolRun keyed = RunProgram(VELMORA_KEYED_PATCH_BINARY, {"--version"}, m_output.Path());
  EXPECT_EQ(keyed.out, std::string("velmora-patch ") + VELMORA_VERSION +
                           "\npublisher keys: bbe8c0b6908ff887\nfeed: none\n");

  const ToolRun help = RunProgram(VELMORA_PATCH_BINARY, {"--help"}, m_output.Path());
  EXPECT_EQ(help.exitCode, 0);
  for (const char* line :
       {"  velmora-patch update GAME_DIR [--original] [--threads N] [--dry-run]\n",
        "  velmora-patch --version\n", "  velmora-patch --help\n"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  const ToolRun unknown = RunProgram(VELMORA_PATCH_BINARY, {"upgrade"}, m_output.Path());
  EXPECT_EQ(unknown.exitCode, 2);
  // The usage of every command; the exit statuses are --help's alone.
  const std::string usage = help.out.substr(0, help.out.find("exit status:\n"));
  EXPECT_NE(unknown.err.find(usage), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
