// Presence markers as named file-mapping objects, within one process and
// between two.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/presence_marker.h"

namespace velmora::platform {
namespace {

// Names of their own per test process, since tests run in parallel.
std::string UniqueName(const char* what) {
  return std::string("VELMORA_TEST_") + what + "_" + std::to_string(GetCurrentProcessId());
}

TEST(PresenceMarkerWin, CreateOpenAndVanishWithTheLastHandle) {
  const std::string name = UniqueName("MARKER");
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
  EXPECT_EQ(PresenceMarker::Open(name), nullptr);

  auto result = PresenceMarker::CreateResult::kFailed;
  auto first = PresenceMarker::Create(name, &result);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(result, PresenceMarker::CreateResult::kCreated);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));

  // A second creation finds it and still holds a handle to it.
  auto second = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, PresenceMarker::CreateResult::kAlreadyHeld);
  ASSERT_NE(second, nullptr);
  first.reset();
  EXPECT_TRUE(PresenceMarker::IsHeld(name)) << "the second handle keeps it";

  auto opened = PresenceMarker::Open(name);
  ASSERT_NE(opened, nullptr);
  second.reset();
  EXPECT_TRUE(PresenceMarker::IsHeld(name)) << "an opened handle keeps it too";
  opened.reset();
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
}

TEST(PresenceMarkerWin, IsTheNamedFileMappingOfTheSession) {
  // The game's runner and launcher hold their markers with the system's
  // calls directly; ours must see theirs and theirs ours.
  const std::string name = UniqueName("FOREIGN");
  const std::wstring wide(name.begin(), name.end());
  const HANDLE foreign =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, wide.c_str());
  ASSERT_NE(foreign, nullptr);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  auto result = PresenceMarker::CreateResult::kCreated;
  auto ours = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, PresenceMarker::CreateResult::kAlreadyHeld);
  CloseHandle(foreign);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  ours.reset();
  EXPECT_FALSE(PresenceMarker::IsHeld(name));

  auto created = PresenceMarker::Create(name, &result);
  ASSERT_EQ(result, PresenceMarker::CreateResult::kCreated);
  const HANDLE opened = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide.c_str());
  EXPECT_NE(opened, nullptr);
  if (opened != nullptr) CloseHandle(opened);
}

TEST(PresenceMarkerWin, NamesWithChineseCharacters) {
  const std::string name = UniqueName("\xE6\xB8\xB8\xE6\x88\x8F");  // 游戏
  auto result = PresenceMarker::CreateResult::kFailed;
  auto marker = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, PresenceMarker::CreateResult::kCreated);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  EXPECT_FALSE(PresenceMarker::IsHeld(UniqueName("\xE6\xB8\xB8")));
}

}  // namespace
}  // namespace velmora::platform
