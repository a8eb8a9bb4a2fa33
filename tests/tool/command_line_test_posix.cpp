// velmora-patch's command line, run as a separate program: one command's
// usage on request and with a usage error, and every value option taken
// as `--x V` and `--x=V` alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora::test {
namespace {

constexpr const char* kSignUsage = "usage:\n  velmora-patch sign PACKAGE --key SECRET_FILE\n";
constexpr const char* kApplyUsage =
    "usage:\n"
    "  velmora-patch apply PACKAGE GAME_DIR [--expect X.Y.Z] [--threads N]\n"
    "                      [--dry-run] [--public-key PUBLIC_FILE...]\n";

class CommandLineTest : public ::testing::Test {
 protected:
  ToolRun Run(const std::vector<std::string>& args) {
    return RunProgram(VELMORA_PATCH_BINARY, args, m_output.Path());
  }
  ScratchFolder m_output;
  ScratchFolder m_work;
};

TEST_F(CommandLineTest, HelpOfOneCommand) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sign", "--help"},
                                               {"sign", "-h"},
                                               {"sign", "x", "--help"},
                                               {"help", "sign"}}) {
    SCOPED_TRACE(args.back());
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 0);
    // The usage, a line for each option, then the exit statuses.
    EXPECT_EQ(run.out.substr(0, run.out.find("exit status:\n")),
              std::string(kSignUsage) +
                  "options:\n  --key SECRET_FILE  the publisher's secret key to sign with\n");
    EXPECT_NE(run.out.find("exit status:\n  0    done"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // After "--", --help is a name like any other.
  const ToolRun named = Run({"sign", "--", "--help"});
  EXPECT_EQ(named.exitCode, 2);
  EXPECT_EQ(named.err, std::string("velmora-patch: 'sign' needs --key SECRET_FILE\n") + kSignUsage);
}

TEST_F(CommandLineTest, AUsageErrorShowsThatCommandsUsage) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
    std::string usage;
  } cases[] = {
      {{"sign"}, "'sign' takes one PACKAGE", kSignUsage},
      {{"sign", "p", "--key"}, "'--key' needs a SECRET_FILE", kSignUsage},
      {{"sign", "p", "--key=a", "--key", "b"}, "'--key' given twice", kSignUsage},
      {{"apply", "p", "g", "--dry-run=1"}, "'--dry-run' takes no value", kApplyUsage},
      {{"apply", "p", "g", "--force"}, "unknown option '--force' for 'apply'", kApplyUsage},
      {{"hold-marker", "-x"},
       "unknown option '-x' for 'hold-marker'",
       "usage:\n  velmora-patch hold-marker NAME\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "velmora-patch: " + c.problem + "\n" + c.usage);
    EXPECT_EQ(run.out, "");
  }
  // Without a command there is no one usage to show: all of it.
  const ToolRun unknown = Run({"unpack"});
  EXPECT_EQ(unknown.exitCode, 2);
  for (const char* line : {"  velmora-patch update GAME_DIR", "  velmora-patch verify PACKAGE",
                           "  velmora-patch COMMAND --help\n"}) {
    EXPECT_NE(unknown.err.find(line), std::string::npos) << line;
  }
}

// --key=, --sign= and --level= read as --threads= always did.
TEST_F(CommandLineTest, AttachedValuesOfThePublisherCommands) {
  const std::string secret = (m_work.Path() / "k.secret").string();
  const std::string pub = (m_work.Path() / "k.pub").string();
  ASSERT_EQ(Run({"keygen", secret, pub}).exitCode, 0);
  const std::string content = m_work.Write("a.dat", "content").string();
  const std::string package = (m_work.Path() / "patch1.2.6.vlmr").string();

  const ToolRun created = Run({"create", package, "--version=1.2.6", "--level=9", "--lzo",
                               "--sign=" + secret, "add", "a.dat=" + content});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_NE(created.out.find("signed with key"), std::string::npos) << created.out;
  const ToolRun verified = Run({"verify", package, "--public-key=" + pub});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

  const ToolRun signedAgain = Run({"sign", package, "--key=" + secret});
  EXPECT_EQ(signedAgain.exitCode, 0) << signedAgain.err;
  EXPECT_NE(signedAgain.out.find("replacing the signature"), std::string::npos) << signedAgain.out;

  const ToolRun badLevel = Run({"create", package, "--version=1.2.6", "--level=10"});
  EXPECT_EQ(badLevel.exitCode, 2);
  EXPECT_NE(badLevel.err.find("create: --level needs a number from 1 to 9, not '10'"),
            std::string::npos)
      << badLevel.err;
}

}  // namespace
}  // namespace velmora::test
