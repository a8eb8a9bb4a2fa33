#include <gtest/gtest.h>

#include <filesystem>

#include "install/settings.h"
#include "temp_folder.h"

namespace velmora {
namespace {

TEST(ReadSettingPosixTest, UnreadableCurrentDirectoryGivesEmptyTextNotTheDefault) {
  test::TempFolder parent;
  const std::filesystem::path gone = parent.Path() / "gone";
  std::filesystem::create_directory(gone);
  test::ScopedCurrentDirectory inside(gone);
  // The working directory no longer exists, so it cannot be read.
  std::filesystem::remove(gone);
  EXPECT_EQ(ReadSetting("", "Version", "dflt"), "");
  EXPECT_EQ(ReadSetting("C:", "Version", "dflt"), "");
  // A full directory text does not need it.
  parent.WriteSettings("[Setting]\nVersion=1.2.3\n");
  EXPECT_EQ(ReadSetting(parent.Text(), "Version", "dflt"), "1.2.3");
}

}  // namespace
}  // namespace velmora
