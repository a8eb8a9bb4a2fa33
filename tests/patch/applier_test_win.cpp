// The applier on Windows, through the real file layer: a game folder with
// a Chinese name, package Names in code page 936, directories made with
// '\', and a read-only target that is patched all the same.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "doubles/recording_message_box.h"
#include "support/full_disk_win.h"
#include "install/packed_version.h"
#include "patch/package2_writer.h"
#include "patch/package_writer.h"
#include "run/patch_package.h"
#include "support/win_temp_folder.h"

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
             const ApplyOptions& options = ApplyOptions(PublisherKeys(), 0, {})) const {
    EXPECT_TRUE(writer.WriteFile(Dir() + "var/kiv/" + kPackage));
    CPatchPackage package({kPackage, kVersion, Dir() + "var/kiv/", Dir()}, messages, options);
    return package.Apply();
  }
};

TEST(ApplyWin, NamesInCodePage936LandAsTheirCharacters) {
  if (GetACP() != 936) GTEST_SKIP() << "system code page is " << GetACP() << ", not 936";
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
  game.temp.Write(game.Wide(L"\u6570\u636E\\old.dat"), "0123456789");  // 数据
  // GBK: CAFD BEDD = 数据, C4E3 BAC3 = 你好, B5D8 CDBC = 地图.
  const PackageWriter writer =
      PackageWriter(kVersion)
          .Lzo1x()
          .Add("\xCA\xFD\xBE\xDD/\xB5\xD8\xCD\xBC/\xC4\xE3\xBA\xC3.map", Bytes("map"))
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
  EXPECT_EQ(messages.Texts()[0],
            "打开要更新的文件[" + game.Dir() + "data\\none.dat]失败!\n请确认更新时游戏不在运行。");
  EXPECT_EQ(GetFileAttributesW(game.temp.Wide(game.Wide(L"data")).c_str()),
            INVALID_FILE_ATTRIBUTES);
}

// A bzip2 body of several blocks is decoded on threads here too, to the
// same bytes, and a broken one fails with the one-call decoder's message.
TEST(ApplyWin, Bzip2BlocksDecodeOnThreads) {
  std::string content;
  for (int i = 0; content.size() < 450000; ++i)
    content += "line " + std::to_string(i * 7919LL) + "\n";
  const PackageWriter writer = PackageWriter(kVersion).Bzip2(1).Add("big.dat", Bytes(content));
  for (const unsigned threads : {1u, 4u, 16u}) {
    Game game;
    game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
    RecordingMessageBox messages;
    int reports = 0;
    const ApplyOptions options(PublisherKeys(), threads,
                               [&reports](std::uint64_t, std::uint64_t) { ++reports; });
    EXPECT_TRUE(game.Apply(writer, messages, options)) << threads;
    EXPECT_TRUE(messages.Texts().empty());
    EXPECT_EQ(game.temp.Read(game.Wide(L"big.dat")), content);
    EXPECT_EQ(reports > 1, threads > 1) << threads;
  }

  ByteVector broken = writer.Build();
  broken[broken.size() / 2] ^= 0x10;
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
  RecordingMessageBox messages;
  const ApplyOptions options(PublisherKeys(), 4, {});
  const PackageWriter brokenWriter =
      PackageWriter(kVersion)
          .Bzip2(1)
          .Add("big.dat", Bytes(content))
          .CompressedBody(std::span<const std::uint8_t>(broken.data() + 12, broken.size() - 12));
  EXPECT_FALSE(game.Apply(brokenWriter, messages, options));
  ASSERT_EQ(messages.Texts().size(), 1u);
  EXPECT_EQ(messages.Texts()[0],
            std::string(kPackage) + "\xE8\xA7\xA3\xE5\x8E\x8B\xE9\x94\x99\xE8\xAF\xAF!");
}

// Windows would send the bytes of these Names to a device and report
// success; the section is invalid before anything is opened.
TEST(ApplyWin, DeviceNamesAreInvalidSections) {
  for (const char* name : {"com1.dat", "data/AUX", "NUL .txt", "lpt9", "CONOUT$", "con.ini"}) {
    SCOPED_TRACE(name);
    Game game;
    game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
    game.temp.Write(game.Wide(L"data\\keep"), "");
    RecordingMessageBox messages;
    EXPECT_FALSE(game.Apply(PackageWriter(kVersion).Add(name, Bytes("to a port")), messages));
    EXPECT_EQ(messages.Texts(),
              std::vector<std::string>{std::string(kPackage) + "含有不合法的数据节!"});
    EXPECT_FALSE(game.Apply(PackageWriter(kVersion).Modify(name, 0, {}), messages));
  }
}

// The final write of an ADDF of 100 bytes fails only inside fclose, which
// reports success: the section must fail all the same, and the player is
// told how much room the package needs.
TEST(ApplyWin, AddOnAFullDiskReportsTheWriteFailure) {
  std::vector<std::pair<std::string, std::string>> targets;  // game dir, Name
  if (test::HaveFullDevice()) targets.push_back({"Z:\\dev\\", "full"});
  if (const auto disk = test::FullDisk()) targets.push_back({*disk + "\\", "added.dat"});
  if (targets.empty()) GTEST_SKIP() << "no full device or file system here";
  for (const auto& [gameDir, name] : targets) {
    SCOPED_TRACE(gameDir + name);
    WinTempFolder packages;
    ASSERT_TRUE(PackageWriter(kVersion)
                    .Add(name, ByteVector(100, 'x'))
                    .WriteFile(packages.Utf8() + "\\" + kPackage));
    RecordingMessageBox messages;
    CPatchPackage package({kPackage, kVersion, packages.Utf8() + "\\", gameDir}, messages,
                          ApplyOptions(PublisherKeys(), 0, {}));
    EXPECT_FALSE(package.Apply());
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{std::string("磁盘空间不足! 安装") +
                                                         kPackage + "需要1 KB的可用空间。"});
    // The package writer closes its file the same way.
    EXPECT_FALSE(PackageWriter(kVersion).Add("a", ByteVector(100, 'x')).WriteFile(gameDir + name));
  }
}

// A Skip that the file system cannot carry out (beyond its largest file
// size) would leave the position where it was and write the chunk there.
TEST(ApplyWin, MoveBeyondTheLargestFileSizeFailsTheSection) {
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\keep"), "");
  game.temp.Write(game.Wide(L"data\\m.dat"), "0123456789");
  std::vector<Chunk> chunks(8200, Chunk{INT32_MAX, {}});
  chunks.push_back({0, Bytes("X")});
  RecordingMessageBox messages;
  const bool applied =
      game.Apply(PackageWriter(kVersion).Modify("data/m.dat", 10, chunks), messages);
  if (applied && game.temp.Read(game.Wide(L"data\\m.dat")) == "0123456789") {
    GTEST_SKIP() << "this file system takes a position beyond 16 TiB";
  }
  EXPECT_FALSE(applied);
  EXPECT_EQ(messages.Texts(),
            std::vector<std::string>{"写入文件[" + game.Dir() +
                                     "data\\m.dat]失败!\n请确认磁盘空间足够且游戏不在运行。"});
  EXPECT_EQ(game.temp.Read(game.Wide(L"data\\m.dat")), "0123456789");
}

// The settings file is replaced whole by a rename over it, also when it is
// read-only and when the new one is shorter; nothing is left beside it.
TEST(ApplyWin, TheSettingsFileIsReplacedWhole) {
  const std::string oldSettings = "[Setting]\r\nVersion=1.2.5\r\n; a comment to be cut off\r\n";
  const std::string newSettings = "[Setting]\r\nVersion=1.2.6\r\n";
  for (const bool modify : {true, false}) {
    SCOPED_TRACE(modify ? "MODI" : "ADDF");
    Game game;
    game.temp.Write(game.Wide(L"var\\kiv\\update.ini"), oldSettings);
    game.temp.Write(game.Wide(L"data\\a.dat"), "0123");
    const std::wstring ini = game.temp.Wide(game.Wide(L"var\\kiv\\update.ini"));
    ASSERT_TRUE(SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_READONLY));
    PackageWriter writer(kVersion);
    writer.Modify("data/a.dat", 4, {{1, Bytes("X")}});
    const std::size_t from = newSettings.find('6');
    if (modify) {
      writer.Modify("var/kiv/update.ini", static_cast<std::uint32_t>(newSettings.size()),
                    {{static_cast<std::int32_t>(from), Bytes(newSettings.substr(from))}});
    } else {
      writer.Add("var\\kiv\\update.ini", Bytes(newSettings));
    }
    RecordingMessageBox messages;
    EXPECT_TRUE(game.Apply(writer, messages));
    EXPECT_TRUE(messages.Texts().empty());
    EXPECT_EQ(game.temp.Read(game.Wide(L"var\\kiv\\update.ini")), newSettings);
    EXPECT_EQ(game.temp.Read(game.Wide(L"data\\a.dat")), "0X23");
    const std::wstring leftover = ini + L".vlmr-new";
    EXPECT_EQ(GetFileAttributesW(leftover.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

// Under Wine a FIFO in the game folder opens as a pipe, which would take an
// ADDF's bytes and keep none, and a Linux link looks like an ordinary
// file: the FIFO and a link out of the game folder are refused with the
// open message of their section, and a link inside is written through.
TEST(ApplyWin, FifosAndLinksOutOfTheGameFolderAreRefused) {
  const std::optional<std::string> special = test::SpecialFiles();
  if (!special) GTEST_SKIP() << "no FIFO and links prepared (scripts/test-windows makes them)";
  const std::string gameDir = *special + "game\\";
  const std::string outside = *special + "outside.dat";
  const auto write = [](const std::string& path, std::string_view bytes) {
    auto file = platform::File::Open(path, platform::File::Mode::kWrite);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_TRUE(file->Write(bytes.data(), bytes.size()));
    EXPECT_TRUE(file->Close());
  };
  const auto read = [](const std::string& path) {
    std::string bytes;
    auto file = platform::File::Open(path, platform::File::Mode::kRead);
    if (!file) return bytes;
    char buffer[256];
    for (std::size_t n; (n = file->Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    return bytes;
  };
  const std::string tail = "]失败!\n请确认更新时游戏不在运行。";
  struct Case {
    const char* name;
    bool modify;
  } cases[] = {{"fifo.dat", false}, {"out.dat", false}, {"out.dat", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.modify ? " (MODI)" : " (ADDF)"));
    write(outside, "outside, not to be touched");
    WinTempFolder packages;
    PackageWriter writer(kVersion);
    if (c.modify) {
      writer.Modify(c.name, 4, {{0, Bytes("data")}});
    } else {
      writer.Add(c.name, Bytes("content"));
    }
    ASSERT_TRUE(writer.WriteFile(packages.Utf8() + "\\" + kPackage));
    RecordingMessageBox messages;
    CPatchPackage package({kPackage, kVersion, packages.Utf8() + "\\", gameDir}, messages,
                          ApplyOptions(PublisherKeys(), 0, {}));
    EXPECT_FALSE(package.Apply());
    EXPECT_EQ(messages.Texts(),
              std::vector<std::string>{(c.modify ? "打开要更新的文件[" : "增添文件[") +
                                       platform::ShownPath(gameDir + c.name) + tail});
    EXPECT_EQ(read(outside), "outside, not to be touched");
  }

  write(gameDir + "real.dat", "0123");
  WinTempFolder packages;
  ASSERT_TRUE(PackageWriter(kVersion)
                  .Modify("in.dat", 4, {{1, Bytes("X")}})
                  .WriteFile(packages.Utf8() + "\\" + kPackage));
  RecordingMessageBox messages;
  CPatchPackage package({kPackage, kVersion, packages.Utf8() + "\\", gameDir}, messages,
                        ApplyOptions(PublisherKeys(), 0, {}));
  EXPECT_TRUE(package.Apply());
  EXPECT_EQ(read(gameDir + "real.dat"), "0X23");
}

// The whole of a file through the file layer, written and read.
void PutFile(const std::string& path, std::string_view bytes) {
  auto file = platform::File::Open(path, platform::File::Mode::kWrite);
  ASSERT_NE(file, nullptr) << path;
  EXPECT_TRUE(file->Write(bytes.data(), bytes.size()));
  EXPECT_TRUE(file->Close());
}
std::string FileBytes(const std::string& path) {
  std::string bytes;
  auto file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) return "<missing>";
  char buffer[256];
  for (std::size_t n; (n = file->Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// One rule for links in both formats, for every part of a path: a folder
// of the game that leads out is refused like a target that cannot be
// opened, and nothing is made there; one that stays inside is followed,
// and so is a link as the last part, whose file is the one replaced.
TEST(ApplyWin, FoldersThatLeadOutOfTheGameFolderAreRefusedInBothFormats) {
  const std::optional<std::string> special = test::SpecialFiles();
  if (!special) GTEST_SKIP() << "no links prepared (scripts/test-windows makes them)";
  const std::string gameDir = *special + "game\\";
  const std::wstring outside = platform::Utf8ToWide(*special + "outside-folder");
  const std::string old = "0123456789";
  const ByteVector oldBytes = Bytes(old);
  const ByteVector changed = Bytes("data");
  struct Case {
    const char* label;
    ByteVector package;
    std::string name;
    bool modify;
  } cases[] = {
      {"format 1, ADDF", PackageWriter(kVersion).Add("data/new/x.dat", Bytes("x")).Build(),
       "data/new/x.dat", false},
      {"format 1, MODI",
       PackageWriter(kVersion).Modify("data/m.dat", 4, {{0, Bytes("data")}}).Build(), "data/m.dat",
       true},
      {"format 2, FILE", Package2Writer(kVersion).File("data/new/x.dat", Bytes("x")).Build(),
       "data/new/x.dat", false},
      {"format 2, DLTA",
       Package2Writer(kVersion)
           .Delta("data/m.dat", oldBytes, changed, LiteralScript(changed))
           .Build(),
       "data/m.dat", true},
  };
  const std::string tail = "]失败!\n请确认更新时游戏不在运行。";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PutFile(*special + "outside-folder\\m.dat", old);
    WinTempFolder packages;
    PutFile(packages.Utf8() + "\\" + kPackage, std::string(c.package.begin(), c.package.end()));
    RecordingMessageBox messages;
    CPatchPackage package({kPackage, kVersion, packages.Utf8() + "\\", gameDir}, messages,
                          ApplyOptions(PublisherKeys(), 0, {}));
    EXPECT_FALSE(package.Apply());
    EXPECT_EQ(messages.Texts(),
              std::vector<std::string>{(c.modify ? "打开要更新的文件[" : "增添文件[") +
                                       platform::ShownPath(gameDir + c.name) + tail});
    EXPECT_EQ(FileBytes(*special + "outside-folder\\m.dat"), old);
    EXPECT_EQ(GetFileAttributesW((outside + L"\\new").c_str()), INVALID_FILE_ATTRIBUTES);
  }

  PutFile(gameDir + "real-delta.dat", old);
  WinTempFolder packages;
  const ByteVector inside = Package2Writer(kVersion)
                                .Delta("in-delta.dat", oldBytes, changed, LiteralScript(changed))
                                .File("inside/new.dat", Bytes("new"))
                                .Build();
  PutFile(packages.Utf8() + "\\" + kPackage, std::string(inside.begin(), inside.end()));
  RecordingMessageBox messages;
  CPatchPackage package({kPackage, kVersion, packages.Utf8() + "\\", gameDir}, messages,
                        ApplyOptions(PublisherKeys(), 0, {}));
  EXPECT_TRUE(package.Apply());
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(FileBytes(gameDir + "real-delta.dat"), "data");
  EXPECT_EQ(FileBytes(gameDir + "real-folder\\new.dat"), "new");
}

// A file that a format-2 package replaces whole keeps the attributes that
// say how the game treats it (hidden, system); read-only is dropped, as a
// file patched in place by format 1 is left writable.
TEST(ApplyWin, AReplacedFileKeepsItsAttributesButReadOnly) {
  Game game;
  game.temp.Write(game.Wide(L"var\\kiv\\update.ini"), "[Setting]\r\nVersion=1.2.5\r\n");
  game.temp.Write(game.Wide(L"data\\a.dat"), "0123");
  const std::wstring file = game.temp.Wide(game.Wide(L"data\\a.dat"));
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  if ((GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) {
    GTEST_SKIP() << "this file system keeps no hidden attribute";
  }
  const ByteVector changed = Bytes("0X23");
  const ByteVector package =
      Package2Writer(kVersion)
          .Delta("data/a.dat", Bytes("0123"), changed, LiteralScript(changed))
          .Build();
  PutFile(game.Dir() + "var/kiv/" + kPackage, std::string(package.begin(), package.end()));
  RecordingMessageBox messages;
  CPatchPackage applier({kPackage, kVersion, game.Dir() + "var/kiv/", game.Dir()}, messages,
                        ApplyOptions(PublisherKeys(), 0, {}));
  EXPECT_TRUE(applier.Apply());
  EXPECT_TRUE(messages.Texts().empty());
  EXPECT_EQ(game.temp.Read(game.Wide(L"data\\a.dat")), "0X23");
  const DWORD attributes = GetFileAttributesW(file.c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

}  // namespace
}  // namespace velmora
