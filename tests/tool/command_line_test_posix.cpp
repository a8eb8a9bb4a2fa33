// velmora-patch's command line, run as a separate program: one command's
// usage on request and with a usage error, and every value option taken
// as `--x V` and `--x=V` alike.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora::test {
namespace {

constexpr const char* kSignUsage = "usage:\n  velmora-patch sign PACKAGE --key SECRET_FILE\n";
constexpr const char* kSignOptionLines =
    "options:\n  --key SECRET_FILE  the publisher's secret key to sign with\n";
// Compared as a whole text, so the column of the second option line and the final newline count
// too.
constexpr const char* kApplyUsage =
    "usage:\n"
    "  velmora-patch apply PACKAGE GAME_DIR [--expect X.Y.Z] [--threads N]\n"
    "                      [--dry-run] [--public-key PUBLIC_FILE...]\n";

class CommandLineTest : public ::testing::Test {
 protected:
  ToolRun Run(const std::vector<std::string>& args) {
    return RunProgram(VELMORA_PATCH_BINARY, args, m_output.Path());
  }
  // Handed to RunProgram with each command. Files that the commands themselves read and write go
  // to m_work, so the two never mix.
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
              std::string(kSignUsage) + kSignOptionLines);
    EXPECT_NE(run.out.find("exit status:\n  0    done"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // After "--", --help is a name like any other.
  const ToolRun named = Run({"sign", "--", "--help"});
  EXPECT_EQ(named.exitCode, 2);
  EXPECT_EQ(named.err, std::string("velmora-patch: 'sign' needs --key SECRET_FILE\n") + kSignUsage);
}

TEST_F(CommandLineTest, AUsageErrorShowsThatCommandsUsage) {
  // The bare "sign" lacks both PACKAGE and --key; the expected text shows that the PACKAGE is
  // checked first.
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
  // Only these lines are searched for, so the full usage can gain commands without breaking the
  // test.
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
  // An assertion, because verify and sign below work on the package written here.
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_NE(created.out.find("signed with key"), std::string::npos) << created.out;
  const ToolRun verified = Run({"verify", package, "--public-key=" + pub});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

  const ToolRun signedAgain = Run({"sign", package, "--key=" + secret});
  EXPECT_EQ(signedAgain.exitCode, 0) << signedAgain.err;
  EXPECT_NE(signedAgain.out.find("replacing the signature"), std::string::npos) << signedAgain.out;

  // 10 is the first number above the range. The text is searched, not compared, as other output
  // may surround it.
  const ToolRun badLevel = Run({"create", package, "--version=1.2.6", "--level=10"});
  EXPECT_EQ(badLevel.exitCode, 2);
  EXPECT_NE(badLevel.err.find("create: --level needs a number from 1 to 9, not '10'"),
            std::string::npos)
      << badLevel.err;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// text as a Markdown code block: each line indented by four spaces.
std::string Quoted(const std::string& text) {
  std::istringstream lines(text);
  std::string quoted;
  for (std::string line; std::getline(lines, line);) {
    quoted += line.empty() ? "\n" : "    " + line + "\n";
  }
  return quoted;
}

// The usage is made from the option tables; README quotes `--help` and the
// detailed page each command's `--help`, so that neither can drift from the
// program. Every line fits a terminal of 80 columns.
TEST_F(CommandLineTest, TheDocumentsQuoteTheHelpAsItIs) {
  const std::string readme = ReadText(VELMORA_SOURCE_DIR "/README.md");
  const std::string details = ReadText(VELMORA_SOURCE_DIR "/docs/velmora-patch.md");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(details.empty());

  const ToolRun all = Run({"--help"});
  ASSERT_EQ(all.exitCode, 0);
  EXPECT_NE(readme.find("`velmora-patch --help`:\n\n" + Quoted(all.out)), std::string::npos)
      << "README.md should quote:\n"
      << Quoted(all.out);
  std::vector<std::string> texts{all.out};
  for (const char* command : {"update", "apply", "inspect", "version", "hold-marker", "create",
                              "diff", "keygen", "sign", "verify", "publish", "check", "repair"}) {
    SCOPED_TRACE(command);
    const ToolRun help = Run({command, "--help"});
    ASSERT_EQ(help.exitCode, 0);
    const std::string quote = "`velmora-patch " + std::string(command) + " --help`:\n\n";
    EXPECT_NE(details.find(quote + Quoted(help.out)), std::string::npos)
        << "docs/velmora-patch.md should quote:\n"
        << Quoted(help.out);
    // The usage lines end where the options' lines, or the exit statuses, begin.
    const std::size_t end = std::min(help.out.find("options:\n"), help.out.find("exit status:\n"));
    const std::string usageLines = help.out.substr(0, end).substr(std::string("usage:\n").size());
    EXPECT_NE(all.out.find(usageLines), std::string::npos) << "--help has the same usage lines";
    texts.push_back(help.out);
  }
  for (const std::string& text : texts) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  }
}

}  // namespace
}  // namespace velmora::test
