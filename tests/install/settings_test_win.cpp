// ReadSetting on Windows goes through the system's profile reader with
// UTF-16 paths: game folders with Chinese names, and the value limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "install/settings.h"
#include "platform/wide_text_win.h"
#include "support/win_temp_folder.h"

namespace velmora {
namespace {

using test::WinTempFolder;

constexpr const char* kGameUtf8 = "\xE6\xB8\xB8\xE6\x88\x8F";  // 游戏

TEST(SettingsWin, ReadsTheVersionBelowAChineseGameFolder) {
  WinTempFolder temp;
  temp.Write(L"\u6E38\u620F\\var\\kiv\\update.ini", "[Setting]\r\nVersion=1.2.5\r\n");
  const std::string game = temp.Utf8() + "\\" + kGameUtf8;
  EXPECT_EQ(ReadSetting(game, "Version", ""), "1.2.5");
  EXPECT_EQ(ReadSetting(game + "\\", "Version", ""), "1.2.5") << "doubled separator";
  EXPECT_EQ(ReadSetting(game, "Missing", "dflt"), "dflt");
  EXPECT_EQ(ReadSetting(temp.Utf8() + "\\\xE6\xB8\xB8", "Version", "dflt"), "dflt");
}

TEST(SettingsWin, CurrentDirectoryForShortDirectoryTexts) {
  WinTempFolder temp;
  temp.Write(L"\u6E38\u620F\\var\\kiv\\update.ini", "[Setting]\nVersion=2.0.1\n");
  wchar_t saved[MAX_PATH * 4] = {};
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH * 4, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(temp.Wide(L"\u6E38\u620F").c_str()));
  const std::string fromEmpty = ReadSetting("", "Version", "dflt");
  const std::string fromDrive = ReadSetting("C:", "Version", "dflt");
  SetCurrentDirectoryW(saved);
  EXPECT_EQ(fromEmpty, "2.0.1");
  EXPECT_EQ(fromDrive, "2.0.1");
}

TEST(SettingsWin, LongValuesAreCutTo1023Bytes) {
  WinTempFolder temp;
  const std::string value(1500, '7');
  temp.Write(L"var\\kiv\\update.ini", "[Setting]\nVersion=" + value + "\n");
  EXPECT_EQ(ReadSetting(temp.Utf8(), "Version", ""), value.substr(0, 1023));
}

TEST(SettingsWin, ValuesInTheAnsiCodePageComeBackAsUtf8) {
  if (GetACP() != 936) GTEST_SKIP() << "system code page is " << GetACP() << ", not 936";
  WinTempFolder temp;
  // "版本" in GBK, as the game's own tools write the file.
  temp.Write(L"var\\kiv\\update.ini", "[Setting]\nName=\xB0\xE6\xB1\xBE\n");
  EXPECT_EQ(ReadSetting(temp.Utf8(), "Name", ""), "\xE7\x89\x88\xE6\x9C\xAC");
  // A value of Chinese characters cut at 1023 bytes stays whole characters.
  std::string gbk;
  for (int i = 0; i < 400; ++i) gbk += "\xB0\xE6";
  temp.Write(L"var\\kiv\\update.ini", "[Setting]\nName=" + gbk + "\n");
  const std::string cut = ReadSetting(temp.Utf8(), "Name", "");
  EXPECT_EQ(cut.size(), 1023u / 3 * 3);
  EXPECT_EQ(platform::WideToUtf8(platform::Utf8ToWide(cut)), cut);
}

}  // namespace
}  // namespace velmora
