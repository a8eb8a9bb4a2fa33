// The applier on Windows, through the real file layer: a game folder with
// a Chinese name, package Names in code page 936, directories made with
// '\', and a read-only target that is patched all the same.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "doubles/recording_message_box.h"
#include "install/packed_version.h"
#include "patch/package_writer.h"
#include "patch/patch_package.h"
#include "win_temp_folder.h"

namespace velmora {
namespace {

using test::WinTempFolder;

const PackedVersion kVersion = PackedVersion::FromParts(1, 2, 6);
constexpr const char* kPackage = "patch1.2.6.vlmr";

// game\ (named 游戏) with var\kiv\ holding the package.
struct Game {
  WinTempFolder temp;
  std::wstring root = L"\u6E38\u620F";  // 游戏
  std::string Dir() const { return temp.Utf8() + "\\\xE6\xB8\xB8\xE6\x88\x8F\\"; }
  std::wstring Wide(const std::wstring& relative) const { return root + L"\\" + relative; }

  bool Apply(const PackageWriter& writer, RecordingMessageBox& messages,
             Bzip2DecodeOptions decode = {}) const {
    EXPECT_TRUE(writer.WriteFile(Dir() + "var/kiv/" + kPackage));
    CPatchPackage package(kPackage, messages, std::move(decode));
    return package.Apply(kVersion, Dir() + "var/kiv/", Dir());
  }
};

TEST(ApplyWin, NamesInCodePage936LandAsTheirCharacters) {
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
  EXPECT_EQ(messages.Texts()[0], "打开要更新的文件[" + game.Dir() +
                                     "data/none.dat]失败!\n请确认更新时游戏不在运行。");
  EXPECT_EQ(GetFileAttributesW(game.temp.Wide(game.Wide(L"data")).c_str()),
            INVALID_FILE_ATTRIBUTES);
}

// A bzip2 body of several blocks is decoded on threads here too, to the
// same bytes, and a broken one fails with the one-call decoder's message.
TEST(ApplyWin, Bzip2BlocksDecodeOnThreads) {
  std::string content;
  for (int i = 0; content.size() < 450000; ++i) content += "line " + std::to_string(i * 7919) + "\n";
  const PackageWriter writer = PackageWriter(kVersion).Bzip2(1).Add("big.dat", Bytes(content));
  for (const unsigned threads : {1u, 4u, 16u}) {
    Game game;
    game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
    RecordingMessageBox messages;
    Bzip2DecodeOptions decode;
    decode.threads = threads;
    int reports = 0;
    decode.progress = [&reports](std::uint64_t, std::uint64_t) { ++reports; };
    EXPECT_TRUE(game.Apply(writer, messages, decode)) << threads;
    EXPECT_TRUE(messages.Texts().empty());
    EXPECT_EQ(game.temp.Read(game.Wide(L"big.dat")), content);
    EXPECT_EQ(reports > 1, threads > 1) << threads;
  }

  ByteVector broken = writer.Build();
  broken[broken.size() / 2] ^= 0x10;
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
  RecordingMessageBox messages;
  Bzip2DecodeOptions decode;
  decode.threads = 4;
  const PackageWriter brokenWriter =
      PackageWriter(kVersion).Bzip2(1).Add("big.dat", Bytes(content)).CompressedBody(
          std::span<const std::uint8_t>(broken.data() + 12, broken.size() - 12));
  EXPECT_FALSE(game.Apply(brokenWriter, messages, decode));
  ASSERT_EQ(messages.Texts().size(), 1u);
  EXPECT_EQ(messages.Texts()[0], std::string(kPackage) + "\xE8\xA7\xA3\xE5\x8E\x8B\xE9\x94\x99\xE8\xAF\xAF!");
}

}  // namespace
}  // namespace velmora
