// The demo folder of velmora-demo-packages: version 1.2.5 with two packages
// that apply in order.
#include <cstdlib>

#include "applier_fixture.h"

namespace velmora::test {
namespace {

TEST(DemoTest, DemoPackagesApplyInOrder) {
  ScratchFolder folder;
  const std::filesystem::path game = folder.Path() / "game";
  const std::string command = std::string("'") + VELMORA_DEMO_BINARY + "' '" + game.string() + "'";
  // Fatal on failure, because every later check reads the folder this program fills.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadBytes(game / "var/kiv/update.ini"), "[Setting]\r\nVersion=1.2.5\r\n");

  const std::string gameDir = game.string() + "/";
  const std::string packageDir = gameDir + "var/kiv/";
  const struct {
    const char* name;
    PackedVersion version;
  } steps[] = {{"patch1.2.6.vlmr", PackedVersion::FromParts(1, 2, 6)},
               {"patch1.2.7.vlmr", PackedVersion::FromParts(1, 2, 7)}};
  // The second package is applied to the folder as the first left it, so the order of steps
  // matters: the version goes from 1.2.5 to 1.2.6, then 1.2.7.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A new recorder for each step, so a message is reported under the step that raised it.
    RecordingMessageBox messages;
    EXPECT_TRUE(
        CPatchPackage({step.name, step.version, packageDir, gameDir}, messages, Unkeyed()).Apply());
    EXPECT_TRUE(messages.Messages().empty());
    EXPECT_EQ(ReadBytes(game / "var/kiv/update.ini"),
              "[Setting]\r\nVersion=" + step.version.ToDisplay() + "\r\n");
  }
  // The first line is exactly 20 bytes with its newline; a shorter file fails the comparison, as
  // substr just returns less.
  EXPECT_EQ(ReadBytes(game / "data/config.txt").substr(0, 20), "resolution=1024x768\n");
  EXPECT_TRUE(std::filesystem::exists(game / "data/maps/harbor/harbor.map"));
}

}  // namespace
}  // namespace velmora::test
