// README's table of exit statuses and the one --help prints are the same
// list: a script's author reads either, and a status added to one alone
// fails here. Each command's help explains each of its options.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora::test {
namespace {

using Statuses = std::vector<std::pair<std::string, std::string>>;

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows "| STATUS | MEANING |" of README's table after "Exit status".
Statuses ReadmeStatuses() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/README.md");
  Statuses statuses;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("Exit status", 0) == 0) inTable = true;
    if (!inTable || line.rfind("| ", 0) != 0) {
      if (inTable && !statuses.empty()) break;
      continue;
    }
    const std::size_t second = line.find(" | ", 1);
    const std::string status = Trimmed(line.substr(1, second - 1));
    if (status == "Status") continue;
    statuses.emplace_back(status, Trimmed(line.substr(second + 3, line.size() - second - 5)));
  }
  return statuses;
}

// The statuses of --help's "exit status:" part, each meaning's lines joined.
Statuses HelpStatuses(const std::string& help) {
  std::istringstream lines(help.substr(help.find("exit status:\n") + 13));
  Statuses statuses;
  std::string line;
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    if (line[2] != ' ') {
      const std::size_t gap = line.find(' ', 2);
      statuses.emplace_back(line.substr(2, gap - 2), Trimmed(line.substr(gap)));
    } else if (!statuses.empty()) {
      statuses.back().second += " " + Trimmed(line);
    }
  }
  return statuses;
}

TEST(ExitStatuses, ReadmeAndHelpListTheSame) {
  const Statuses readme = ReadmeStatuses();
  ASSERT_GE(readme.size(), 7u);
  ScratchFolder output;
  const ToolRun help = RunProgram(VELMORA_PATCH_BINARY, {"--help"}, output.Path());
  ASSERT_EQ(help.exitCode, 0);
  EXPECT_EQ(HelpStatuses(help.out), readme);
  // A command's own help lists them too.
  const ToolRun update = RunProgram(VELMORA_PATCH_BINARY, {"update", "--help"}, output.Path());
  EXPECT_EQ(HelpStatuses(update.out), readme);
}

// Every option a command's usage names has its line in the command's help,
// saying what it means.
TEST(CommandHelp, EveryOptionOfTheUsageHasAHelpLine) {
  ScratchFolder output;
  for (const char* command : {"update", "apply", "inspect", "create", "diff", "sign", "verify"}) {
    SCOPED_TRACE(command);
    const ToolRun help = RunProgram(VELMORA_PATCH_BINARY, {command, "--help"}, output.Path());
    const std::string usage = help.out.substr(0, help.out.find("options:\n"));
    const std::string options = help.out.substr(usage.size());
    ASSERT_FALSE(options.empty());
    for (std::size_t at = usage.find("--"); at != std::string::npos;
         at = usage.find("--", at + 2)) {
      const std::string name = usage.substr(at, usage.find_first_of(" ]\n", at) - at);
      const std::size_t line = options.find("\n  " + name + " ");
      ASSERT_NE(line, std::string::npos) << name;
      const std::size_t text =
          options.find_first_not_of(' ', options.find(' ', line + 3 + name.size()));
      EXPECT_NE(options[text], '\n') << name;
    }
  }
}

}  // namespace
}  // namespace velmora::test
