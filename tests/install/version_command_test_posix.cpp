// velmora-patch version, run as a separate program on game folders made by
// hand.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_folder.h"

extern char** environ;

namespace velmora {
namespace {

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs velmora-patch with args in the working directory cwd; its output
// goes to files in scratch.
ToolRun RunTool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                const test::TempFolder& scratch) {
  const std::string outPath = (scratch.Path() / "stdout").string();
  const std::string errPath = (scratch.Path() / "stderr").string();
  const std::string cwdText = cwd.string();
  std::vector<std::string> words{VELMORA_PATCH_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwdText.c_str());
  pid_t pid = -1;
  ToolRun run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadAll(outPath);
  run.err = ReadAll(errPath);
  return run;
}

constexpr const char* kNoVersionMessage =
    "你所选择的目录没找到版本信息，请确定在该目录的update.ini文件中有正确的版本信息！\n";

class VersionCommandTest : public ::testing::Test {
 protected:
  test::TempFolder m_scratch;
  test::TempFolder m_game;
};

TEST_F(VersionCommandTest, PrintsTheInstalledVersionOfAGameFolder) {
  struct Case {
    const char* content;
    const char* shown;
  };
  const Case cases[] = {
      {"[Setting]\r\nVersion=1.2.5\r\n", "1.2.5\n"},
      {"; game settings\n[setting]\n  version = \"01.02.0005\"  \n", "1.2.5\n"},
      {"[Setting]\nVersion=1.2.-3\n", "1.2.65533\n"},
      // A value the version rules cannot read is still a version: 1.0.0.
      {"[Setting]\nVersion=unknown\n", "1.0.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    m_game.WriteSettings(c.content);
    const ToolRun run = RunTool({"version", m_game.Text()}, m_scratch.Path(), m_scratch);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, c.shown);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(VersionCommandTest, WithoutGameDirReadsTheCurrentDirectory) {
  m_game.WriteSettings("[Setting]\nVersion=3.4.5\n");
  const ToolRun run = RunTool({"version"}, m_game.Path(), m_scratch);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "3.4.5\n");
}

TEST_F(VersionCommandTest, NoVersionIsAFailureWithTheDialogsMessage) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no settings file at all
  };
  const Case cases[] = {
      {"no settings file", nullptr},
      {"no Version key", "[Setting]\nName=x\n"},
      {"empty Version value", "[Setting]\nVersion=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder game;
    if (c.content) game.WriteSettings(c.content);
    const ToolRun run = RunTool({"version", game.Text()}, m_scratch.Path(), m_scratch);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNoVersionMessage);
  }
}

TEST_F(VersionCommandTest, RejectsExtraArguments) {
  const ToolRun run = RunTool({"version", m_game.Text(), "extra"}, m_scratch.Path(), m_scratch);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace velmora
