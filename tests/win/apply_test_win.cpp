// The applier on Windows, through the real file layer: a game folder with
// a Chinese name, package Names in code page 936, directories made with
// '\', and a read-only target that is patched all the same.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "doubles/recording_message_box.h"
#include "install/packed_version.h"
#include "patch/package_writer.h"
#include "patch/patch_package.h"
#include "win_temp_folder.h"

namespace velmora {
namespace {

using test::WinTempFolder;

// Each test fills a fresh game folder, writes a package into its var\kiv folder, lets
// CPatchPackage apply it and then checks the files on disk and the recorded messages. Game spells
// the same folder twice: in UTF-16 for the test's own access and in UTF-8 for the program. The
// "keep" file comes first in each test because writing it creates var\kiv, where Apply then puts
// the package.
const PackedVersion kVersion = PackedVersion::FromParts(1, 2, 6);
constexpr const char* kPackage = "patch1.2.6.vlmr";

// game\ (named 游戏) with var\kiv\ holding the package.
struct Game {
  WinTempFolder temp;
  std::wstring root = L"\u6E38\u620F";  // 游戏
  // The escaped bytes are 游戏 in UTF-8. The closing separator is needed, as callers append names
  // directly.
  std::string Dir() const { return temp.Utf8() + "\\\xE6\xB8\xB8\xE6\x88\x8F\\"; }
  // Relative to temp, as WinTempFolder's Write and Read expect; temp.Wide turns it into a full
  // path.
  std::wstring Wide(const std::wstring& relative) const { return root + L"\\" + relative; }

  bool Apply(const PackageWriter& writer, RecordingMessageBox& messages) const {
    EXPECT_TRUE(writer.WriteFile(Dir() + "var/kiv/" + kPackage));
    CPatchPackage package(kPackage, messages);
    return package.Apply(kVersion, Dir() + "var/kiv/", Dir());
  }
};

TEST(ApplyWin, NamesInCodePage936LandAsTheirCharacters) {
  // The package's names are plain bytes that the system code page gives a meaning to, so under
  // another one they would become other characters.
  if (GetACP() != 936) GTEST_SKIP() << "system code page is " << GetACP() << ", not 936";
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
  game.temp.Write(game.Wide(L"\u6570\u636E\\old.dat"), "0123456789");  // 数据
  // GBK: CAFD BEDD = 数据, C4E3 BAC3 = 你好, B5D8 CDBC = 地图.
  const PackageWriter writer = PackageWriter(kVersion)
                                   .Lzo1x()
                                   .Add("\xCA\xFD\xBE\xDD/\xB5\xD8\xCD\xBC/\xC4\xE3\xBA\xC3.map",
                                        Bytes("map"))
                                   .Modify("\xCA\xFD\xBE\xDD\\old.dat", 4, {{1, Bytes("AB")}});
  RecordingMessageBox messages;
  EXPECT_TRUE(game.Apply(writer, messages));
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(game.temp.Read(game.Wide(L"\u6570\u636E\\\u5730\u56FE\\\u4F60\u597D.map")), "map");
  // The 4 is the new size: "0123456789" is cut to "0123", and "AB" at offset 1 makes "0AB3".
  EXPECT_EQ(game.temp.Read(game.Wide(L"\u6570\u636E\\old.dat")), "0AB3");
}

TEST(ApplyWin, ReadOnlyTargetIsPatchedAndStaysWritable) {
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
  game.temp.Write(game.Wide(L"data\\ro.dat"), "abcdef");
  const std::wstring full = game.temp.Wide(game.Wide(L"data\\ro.dat"));
  ASSERT_TRUE(SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  RecordingMessageBox messages;
  EXPECT_TRUE(
      game.Apply(PackageWriter(kVersion).Modify("data/ro.dat", 6, {{0, Bytes("X")}}), messages));
  EXPECT_EQ(game.temp.Read(game.Wide(L"data\\ro.dat")), "Xbcdef");
  // The hidden attribute goes along with the read-only one. A failed query returns all bits set
  // and so fails the check too.
  EXPECT_EQ(GetFileAttributesW(full.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            0u);
}

TEST(ApplyWin, MissingTargetMessageNamesTheFullPath) {
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
  RecordingMessageBox messages;
  EXPECT_FALSE(
      game.Apply(PackageWriter(kVersion).Modify("data/none.dat", 1, {{0, Bytes("X")}}), messages));
  ASSERT_EQ(messages.Texts().size(), 1u);
  // The folder ends in '\' and the package's name keeps its own '/', so the message shows both
  // separators.
  EXPECT_EQ(messages.Texts()[0], "打开要更新的文件[" + game.Dir() +
                                     "data/none.dat]失败!\n请确认更新时游戏不在运行。");
  // The failed change must not leave a new data folder behind.
  EXPECT_EQ(GetFileAttributesW(game.temp.Wide(game.Wide(L"data")).c_str()),
            INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace velmora
