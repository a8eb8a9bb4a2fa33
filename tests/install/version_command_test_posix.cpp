// velmora-patch version, run as a separate program on game folders made by
// hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tool_run_posix.h"
#include "temp_folder.h"

namespace velmora {
namespace {

using test::ToolRun;

// Runs velmora-patch with args in the working directory cwd; its output
// goes to files in scratch.
ToolRun RunTool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                const test::TempFolder& scratch) {
  return test::RunProgram(VELMORA_PATCH_BINARY, args, scratch.Path(), cwd);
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

// The settings reader takes a directory text under 3 bytes for the current
// directory; a short relative GAME_DIR must still name its own folder.
TEST_F(VersionCommandTest, AShortRelativeGameDirIsThatFolder) {
  m_game.WriteSettings("[Setting]\nVersion=1.2.5\n");
  m_game.Write("g/var/kiv/update.ini", "[Setting]\nVersion=1.4.9\n");
  m_game.Write("g/h/var/kiv/update.ini", "[Setting]\nVersion=2.0.1\n");
  struct Case {
    const char* gameDir;
    const std::filesystem::path cwd;
    const char* shown;
  };
  const Case cases[] = {
      {"g", m_game.Path(), "1.4.9\n"},        {"./g", m_game.Path(), "1.4.9\n"},
      {"..", m_game.Path() / "g", "1.2.5\n"}, {".", m_game.Path() / "g", "1.4.9\n"},
      {"h", m_game.Path() / "g", "2.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gameDir);
    const ToolRun run = RunTool({"version", c.gameDir}, c.cwd, m_scratch);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, c.shown);
    EXPECT_EQ(run.err, "");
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
