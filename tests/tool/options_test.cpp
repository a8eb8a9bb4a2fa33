// The option reader that every velmora-patch command reads its arguments with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace velmora::tool {
namespace {

// Runs short argument lists through one fixed option table and checks either the values that come
// back or the exact problem text. Read hands the command name "apply" and kTable to
// ReadCommandLine, so the first tests differ just in the words they pass. The table holds a value
// option, a flag, an option taking files and a repeated one, since each takes the words after it
// differently. The last test leaves reading aside: it builds a command of its own and compares the
// usage and help text made from its table.
constexpr OptionSpec kTable[] = {
    {"--expect", OptionKind::kValue, "a version X.Y.Z"},
    kDryRunOption,
    kPublicKeyOption,
    {"--mirror", OptionKind::kRepeated, "a base URL"},
};

// An empty problem means the arguments were accepted, so the tests check it before they trust the
// values in read.
struct Outcome {
  std::optional<std::string> problem;
  ReadOptions read;
};

// Each call starts from a fresh Outcome, so "given twice" can come just from repeats within one
// argument list.
Outcome Read(const Args& args) {
  Outcome outcome;
  outcome.problem = ReadCommandLine("apply", args, kTable, &outcome.read);
  return outcome;
}

TEST(OptionReaderTest, ValuesAreReadAttachedOrFollowing) {
  for (const Args& args :
       {Args{"--expect", "1.2.3", "p"}, Args{"--expect=1.2.3", "p"}, Args{"p", "--expect=1.2.3"}}) {
    SCOPED_TRACE(args.front());
    const Outcome outcome = Read(args);
    ASSERT_FALSE(outcome.problem) << *outcome.problem;
    EXPECT_EQ(outcome.read.Value("--expect"), "1.2.3");
    EXPECT_EQ(outcome.read.Positional(), Args{"p"});
    EXPECT_FALSE(outcome.read.Has("--dry-run"));
  }
  // An attached value may be empty or hold '=' and dashes; a following
  // one is taken whatever it looks like.
  EXPECT_EQ(Read({"--expect="}).read.Value("--expect"), "");
  // The split is at the first '=': "--expect=a=-b" gives the value "a=-b".
  EXPECT_EQ(Read({"--expect=a=-b"}).read.Value("--expect"), "a=-b");
  // The word after --expect is its value even when it spells an option of the table.
  EXPECT_EQ(Read({"--expect", "--dry-run"}).read.Value("--expect"), "--dry-run");
}

TEST(OptionReaderTest, FilesRunToTheNextOptionAndAddUp) {
  // --public-key takes "a" and "b" and stops at --dry-run; the later "c" and "d" are added behind
  // them in the order given.
  const Outcome outcome =
      Read({"--public-key", "a", "b", "--dry-run", "p", "--public-key=c", "--public-key", "d"});
  ASSERT_FALSE(outcome.problem) << *outcome.problem;
  EXPECT_EQ(outcome.read.Values("--public-key"), (Args{"a", "b", "c", "d"}));
  EXPECT_TRUE(outcome.read.Has("--dry-run"));
  // "p" follows an option that takes no files.
  EXPECT_EQ(outcome.read.Positional(), Args{"p"});
  EXPECT_TRUE(Read({}).read.Values("--public-key").empty());
}

TEST(OptionReaderTest, RepeatedValuesTakeOneEachTime) {
  // Unlike an option that takes files, --mirror takes one word each time, so "p" and "q" stay
  // positional.
  const Outcome outcome = Read({"--mirror", "a", "p", "--mirror=b", "q"});
  ASSERT_FALSE(outcome.problem) << *outcome.problem;
  EXPECT_EQ(outcome.read.Values("--mirror"), (Args{"a", "b"}));
  EXPECT_EQ(outcome.read.Positional(), (Args{"p", "q"}));
  EXPECT_TRUE(Read({"--mirror"}).problem);
}

TEST(OptionReaderTest, AfterTwoDashesEverythingIsAName) {
  // The first "--" ends the options and is dropped; the second comes after it and is kept as a
  // name.
  const Outcome outcome = Read({"--dry-run", "--", "-p", "--expect", "--"});
  ASSERT_FALSE(outcome.problem) << *outcome.problem;
  EXPECT_EQ(outcome.read.Positional(), (Args{"-p", "--expect", "--"}));
  EXPECT_FALSE(outcome.read.Has("--expect"));
  // A lone "-" is a name too.
  EXPECT_EQ(Read({"-"}).read.Positional(), Args{"-"});
}

TEST(OptionReaderTest, UsageProblems) {
  const struct {
    Args args;
    const char* problem;
  } cases[] = {
      {{"--force"}, "unknown option '--force' for 'apply'"},
      {{"-f"}, "unknown option '-f' for 'apply'"},
      {{"--force=1"}, "unknown option '--force=1' for 'apply'"},
      {{"--expect"}, "'--expect' needs a version X.Y.Z"},
      {{"--expect", "1", "--expect=1"}, "'--expect' given twice"},
      {{"--dry-run", "--dry-run"}, "'--dry-run' given twice"},
      {{"--dry-run=yes"}, "'--dry-run' takes no value"},
      {{"--public-key"}, "'--public-key' needs one or more public key FILEs"},
      {{"--public-key", "--dry-run"}, "'--public-key' needs one or more public key FILEs"},
      {{"--public-key="}, "'--public-key=' needs a FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    // An empty optional is unequal to any text, so arguments that are wrongly accepted fail here
    // too.
    EXPECT_EQ(Read(c.args).problem, c.problem);
  }
}

// The usage line as the table shows it: required options bare, optional
// ones in brackets, neighbouring alternatives in one bracket, wrapped under
// the first operand before column 80; the help lines aligned.
TEST(OptionReaderTest, UsageAndHelpComeFromTheTable) {
  // Rows that leave out the last field are shown in brackets, as --level is.
  constexpr OptionSpec kLong[] = {
      {"--version", OptionKind::kValue, "a version", "X.Y.Z", "the version",
       OptionShown::kRequired},
      {"--lzo", OptionKind::kFlag, "", "", "small", OptionShown::kAlternative},
      {"--bzip2", OptionKind::kFlag, "", "", "smaller", OptionShown::kAlternative},
      {"--level", OptionKind::kValue, "a level", "N", "how hard"},
      {"--a-rather-long-option", OptionKind::kFiles, "files", "SOME_FILE...", "read these"},
  };
  const CommandSpec command{"pack", nullptr, "OUT", kLong, "ENTRY...", "      ENTRY: a | b\n"};
  // The first line is 71 characters long, and the next option with its space needs 38 more, so it
  // wraps. The continuation is indented by 21, the width of "  velmora-patch pack ", which puts it
  // under OUT.
  EXPECT_EQ(UsageLines(command),
            "  velmora-patch pack OUT --version X.Y.Z [--lzo | --bzip2] [--level N]\n"
            "                     [--a-rather-long-option SOME_FILE...] ENTRY...\n"
            "      ENTRY: a | b\n");
  // The longest name with its value is 35 characters wide; with two spaces on either side, each
  // meaning starts after 39 characters.
  EXPECT_EQ(OptionLines(command),
            "  --version X.Y.Z                      the version\n"
            "  --lzo                                small\n"
            "  --bzip2                              smaller\n"
            "  --level N                            how hard\n"
            "  --a-rather-long-option SOME_FILE...  read these\n");
  EXPECT_EQ(UsageLines({"bare", nullptr, "NAME"}), "  velmora-patch bare NAME\n");
  EXPECT_EQ(OptionLines({"bare", nullptr, "NAME"}), "");
}

}  // namespace
}  // namespace velmora::tool
