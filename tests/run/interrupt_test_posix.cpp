// Ctrl-C in the middle of `apply` and `update`: the run ends with exit
// status 130 and says that running it again finishes it, and running it
// again does. The package patches one file byte by byte with a seek before
// each byte, so the run is still in that section when the signal comes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "support/run_test_support.h"
#include "support/marker_fixture_posix.h"
#include "patch/package_writer.h"
#include "support/tool_run_posix.h"

extern char** environ;

namespace velmora::test {
namespace {

constexpr std::size_t kPatchedBytes = 600000;

std::string OldContent() { return std::string(2 * kPatchedBytes, 'o'); }
// Every other byte of the old content becomes 'n'.
std::string NewContent() {
  std::string bytes = OldContent();
  for (std::size_t i = 0; i < kPatchedBytes; ++i) bytes[2 * i] = 'n';
  return bytes;
}

// A package of version 1.2.6: a small file first (its arrival says the
// sections are being written), the slow byte-wise patch, then the settings.
ByteVector SlowPackage() {
  std::vector<Chunk> chunks;
  chunks.reserve(kPatchedBytes);
  for (std::size_t i = 0; i < kPatchedBytes; ++i) {
    chunks.push_back({i == 0 ? 0 : 1, Bytes("n")});
  }
  const std::string settings = "[Setting]\r\nVersion=1.2.6\r\n";
  return PackageWriter(V(1, 2, 6))
      .Lzo1x()
      .Add("first.dat", Bytes("first"))
      .Modify("data.bin", static_cast<std::uint32_t>(2 * kPatchedBytes), chunks)
      .Modify("var/kiv/update.ini", static_cast<std::uint32_t>(settings.size()),
              {{0, Bytes(settings)}})
      .Build();
}

class InterruptTest : public PrivateMarkersTest {
 protected:
  void SetUp() override {
    PrivateMarkersTest::SetUp();
    WriteSettings(m_game.Path(), "1.2.5");
    WriteBytes(m_game.Path() / "data.bin", OldContent());
    const ByteVector package = SlowPackage();
    WriteBytes(PackagePath(m_game.Path(), V(1, 2, 6)), std::string(package.begin(), package.end()));
  }

  // Starts the tool with args, waits until first.dat has arrived, sends
  // SIGINT and returns what the run said and its status. -1: it ended before.
  ToolRun Interrupt(const std::vector<std::string>& args) {
    const std::string errPath = (m_output.Path() / "stderr").string();
    const pid_t pid = StartProgram(VELMORA_PATCH_BINARY, args, errPath);
    ToolRun run;
    if (pid < 0) {
      ADD_FAILURE() << "cannot start the tool";
      return run;
    }
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(m_game.Path() / "first.dat") &&
           std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
      kill(pid, SIGINT);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadBytes(errPath);
    if (ended) run.exitCode = -1;
    return run;
  }

  ScratchFolder m_output;
  ScratchFolder m_game;
};

TEST_F(InterruptTest, ApplyAndUpdateSayHowToFinishAndAnotherRunDoes) {
  const std::string package = Utf8PathText(PackagePath(m_game.Path(), V(1, 2, 6)));
  const std::string game = m_game.Text();
  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::string notice;
  } cases[] = {
      {"apply",
       {"apply", package, game, "--threads", "1"},
       "更新被中断，补丁可能只装了一部分。再运行一次同样的命令就能完成更新。\n"
       "velmora-patch: interrupted; the package may be applied only in part: running the same "
       "command again finishes it\n"},
      {"update",
       {"update", game},
       "更新被中断，补丁可能只装了一部分。再运行一次同样的命令就能完成更新。\n"
       "velmora-patch: interrupted; a package may be applied only in part: running the same "
       "command again finishes the update\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    WriteSettings(m_game.Path(), "1.2.5");
    WriteBytes(m_game.Path() / "data.bin", OldContent());
    fs::remove(m_game.Path() / "first.dat");

    const ToolRun cut = Interrupt(c.args);
    ASSERT_NE(cut.exitCode, -1) << "the run ended before it could be interrupted";
    EXPECT_EQ(cut.exitCode, 130);
    EXPECT_TRUE(cut.err.ends_with(c.notice)) << cut.err;
    EXPECT_EQ(ReadFile(m_game.Path() / "var" / "kiv" / "update.ini"),
              "[Setting]\r\nVersion=1.2.5\r\n");
    EXPECT_NE(ReadFile(m_game.Path() / "data.bin"), NewContent());

    const ToolRun again = RunProgram(VELMORA_PATCH_BINARY, c.args, m_output.Path());
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(ReadFile(m_game.Path() / "data.bin"), NewContent());
    EXPECT_EQ(ReadFile(m_game.Path() / "var" / "kiv" / "update.ini"),
              "[Setting]\r\nVersion=1.2.6\r\n");
  }
}

}  // namespace
}  // namespace velmora::test
