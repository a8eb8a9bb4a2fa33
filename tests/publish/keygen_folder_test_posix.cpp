// keygen into a folder that does not exist yet, as the first step of
// publishing does (`keygen ~/keys/velmora.secret velmora.pub`): the folders
// are made for the owner alone, and an existing folder is left as it is.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch_folder.h"
#include "support/tool_run_posix.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(KeygenFolder, MakesTheMissingFoldersOfTheSecretForItsOwnerOnly) {
  test::ScratchFolder f;
  const fs::path secret = f.Path() / "home" / "keys" / "velmora.secret";
  const fs::path pub = f.Path() / "velmora.pub";
  const test::ToolRun run =
      test::RunProgram(VELMORA_PATCH_BINARY, {"keygen", secret.string(), pub.string()}, f.Path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Mode(f.Path() / "home"), 0700u);
  EXPECT_EQ(Mode(f.Path() / "home" / "keys"), 0700u);
  EXPECT_EQ(Mode(secret), 0600u);
  EXPECT_NE(run.out.find("created folder " + (f.Path() / "home" / "keys").string()),
            std::string::npos)
      << run.out;

  // A folder that exists keeps its mode.
  fs::create_directory(f.Path() / "shared");
  chmod((f.Path() / "shared").c_str(), 0755);
  const test::ToolRun again = test::RunProgram(
      VELMORA_PATCH_BINARY,
      {"keygen", (f.Path() / "shared" / "b.secret").string(), (f.Path() / "b.pub").string()},
      f.Path());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(Mode(f.Path() / "shared"), 0755u);
  EXPECT_EQ(again.out.find("created folder"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace velmora
