// The Windows file layer: UTF-8 paths with Chinese characters reach the
// system as the same characters, the three stream modes behave as the
// applier expects, and package Names are decoded with the ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/full_disk_win.h"
#include "platform/file.h"
#include "platform/wide_text_win.h"
#include "support/win_temp_folder.h"

namespace velmora::platform {
namespace {

using test::WinTempFolder;

// "游戏" and "数据.dat" in UTF-8, as the program holds them.
constexpr const char* kGameUtf8 = "\xE6\xB8\xB8\xE6\x88\x8F";
constexpr const char* kDataUtf8 = "\xE6\x95\xB0\xE6\x8D\xAE.dat";
// The same names in UTF-16, for asking Windows directly without the layer's own conversion.
constexpr const wchar_t* kGameWide = L"\u6E38\u620F";
constexpr const wchar_t* kDataWide = L"\u6570\u636E.dat";

TEST(FileWin, DirectoriesOnTheWayAreMadeInOrderWithBackslashes) {
  WinTempFolder temp;
  // Puts the folder "a" in place, so the first directory to be made is the Chinese one inside it.
  temp.Write(L"a\\keep", "");
  const std::string base = temp.Utf8();
  const std::string path = base + "/a/" + kGameUtf8 + "/c/d.dat";
  // The index of the separator after "a", which is also the length of the prefix ending there.
  const std::size_t a = base.size() + 2;
  // Offsets count UTF-8 bytes, not characters: the two-character name takes 6 bytes, so the first
  // offset is a + 7. The second removes the 6 bytes of "/d.dat" and so ends at "c".
  CreateDirectoriesOnTheWay(base + "/", path,
                            {a + 1 + std::string(kGameUtf8).size(), path.size() - 6});
  EXPECT_NE(GetFileAttributesW(temp.Wide(std::wstring(L"a\\") + kGameWide + L"\\c").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(DirectorySeparator(), '\\');
  // Windows accepts both separators, so the text comes back unchanged.
  EXPECT_EQ(SystemSeparators("a\\b/c"), "a\\b/c");
}

TEST(FileWin, ChinesePathsAreRealUtf16Names) {
  WinTempFolder temp;
  const std::string game = temp.Utf8() + "\\" + kGameUtf8;
  ASSERT_TRUE(CreateOneDirectory(game));
  EXPECT_FALSE(CreateOneDirectory(game)) << "exists already";
  EXPECT_FALSE(CreateOneDirectory(game + "\\a\\b")) << "parent missing";

  // Mixed separators, as the program composes them.
  const std::string file = game + "/" + kDataUtf8;
  {
    auto out = File::Open(file, File::Mode::kWrite);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->Write("hello", 5));
    EXPECT_TRUE(out->Close());
  }
  const std::wstring wide = temp.Wide(std::wstring(kGameWide) + L"\\" + kDataWide);
  // Asks the system under the UTF-16 name. If the layer took the UTF-8 bytes for another encoding,
  // Open and PathExists could still agree with each other on a wrong name; this check would not.
  EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(temp.Read(std::wstring(kGameWide) + L"\\" + kDataWide), "hello");
  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(PathExists(game)) << "a directory is an entry too";
  EXPECT_FALSE(PathExists(game + "\\missing.dat"));
}

TEST(FileWin, OpenModes) {
  WinTempFolder temp;
  temp.Write(L"a.dat", "0123456789");
  const std::string path = temp.Utf8() + "\\a.dat";
  const std::string missing = temp.Utf8() + "\\missing.dat";

  {
    auto in = File::Open(path, File::Mode::kRead);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->Length(), 10u);
    char buffer[16] = {};
    EXPECT_EQ(in->Read(buffer, sizeof buffer), 10u);
    // The buffer has room for 16 bytes, but only the 10 that were read are compared.
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_FALSE(in->Write("x", 1)) << "read-only stream";
  }
  {
    // Read-write: not truncated, positioned at the first byte.
    auto rw = File::Open(path, File::Mode::kReadWrite);
    ASSERT_NE(rw, nullptr);
    // Moves to 2, where "ab" replaces the 2 and 3; moving back by 4 returns to 0 for "Z". The
    // remaining digits show that nothing was truncated.
    EXPECT_TRUE(rw->SeekRelative(2));
    EXPECT_TRUE(rw->Write("ab", 2));
    EXPECT_TRUE(rw->SeekRelative(-4));
    EXPECT_TRUE(rw->Write("Z", 1));
    EXPECT_TRUE(rw->Close());
  }
  EXPECT_EQ(temp.Read(L"a.dat"), "Z1ab456789");

  EXPECT_EQ(File::Open(missing, File::Mode::kRead), nullptr);
  EXPECT_EQ(File::Open(missing, File::Mode::kReadWrite), nullptr);
  // Checked after both failed opens, so it covers the read-only one too.
  EXPECT_FALSE(PathExists(missing)) << "read-write never creates";
  EXPECT_EQ(File::Open(temp.Utf8(), File::Mode::kRead), nullptr) << "a directory";

  {
    auto out = File::Open(path, File::Mode::kWrite);
    ASSERT_NE(out, nullptr);
    // The file is not closed explicitly; the truncation done by the open must last even so.
    EXPECT_EQ(out->Length(), 0u) << "truncated";
  }
  EXPECT_EQ(temp.Read(L"a.dat"), "");
}

TEST(FileWin, ReadsAndWritesMixWithoutSeeksAndABadSeekKeepsThePosition) {
  WinTempFolder temp;
  temp.Write(L"m.dat", "0123456789");
  auto file = File::Open(temp.Utf8() + "\\m.dat", File::Mode::kReadWrite);
  ASSERT_NE(file, nullptr);
  char buffer[2] = {};
  // A C stream in update mode requires a flush or a seek between reading and writing, so the layer
  // has to provide it when the direction changes. The position goes from 2 to 3 with "A", and to 4
  // with the read of "3".
  EXPECT_EQ(file->Read(buffer, 2), 2u);
  EXPECT_TRUE(file->Write("A", 1)) << "a write right after a read";
  EXPECT_EQ(file->Read(buffer, 1), 1u) << "a read right after a write";
  EXPECT_EQ(buffer[0], '3');
  // From 4 the target is -1. The position must not move, or "B" would not replace the 4.
  EXPECT_FALSE(file->SeekRelative(-5)) << "before the start";
  EXPECT_TRUE(file->Write("B", 1)) << "still at 4";
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(temp.Read(L"m.dat"), "01A3B56789");
}

TEST(FileWin, SetLengthFlushesThenTruncatesOrExtendsWithZeros) {
  struct Case {
    std::uint64_t length;
    std::string expected;
  };
  // The write turns "abcdef" into "abXdef" before the length is applied. The longer cases give the
  // string its size, 7 or 10, because a literal alone would stop at the first zero byte.
  const Case cases[] = {
      {3, "abX"},
      {0, ""},
      {7, std::string("abXdef\0", 7)},
      {10, std::string("abXdef\0\0\0\0", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    WinTempFolder temp;
    temp.Write(L"t.dat", "abcdef");
    auto file = File::Open(temp.Utf8() + "\\t.dat", File::Mode::kReadWrite);
    ASSERT_NE(file, nullptr);
    // Still in the stream's buffer when the length is set.
    EXPECT_TRUE(file->SeekRelative(2));
    EXPECT_TRUE(file->Write("X", 1));
    // If the file were cut to 0 before the buffer was written, the late "X" would land at offset 2
    // and make the file three bytes long again.
    EXPECT_TRUE(file->SetLength(c.length));
    EXPECT_EQ(file->Length(), c.length);
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(temp.Read(L"t.dat"), c.expected);
  }
}

// A seek flushes the stream's buffer and the run-time ignores a write that
// fails there; the data is gone, so the flush, the length change and the
// close that follow must report it. Wine shows the full device as Z:.
TEST(FileWin, WriteLostInsideASeekIsReportedAfterwards) {
  const std::string full = "Z:\\dev\\full";
  // A trial open whose file closes at once; it only finds out whether the device is there.
  if (File::Open(full, File::Mode::kReadWrite) == nullptr) GTEST_SKIP() << "no full device here";
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas below capture nothing and get the file as their
    // argument.
    bool (*after)(File&);
  };
  const Case cases[] = {
      {"flush", [](File& f) { return f.Flush(); }},
      {"set length", [](File& f) { return f.SetLength(0); }},
      {"close", [](File& f) { return f.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto file = File::Open(full, File::Mode::kReadWrite);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->Write("abc", 3)) << "buffered";
    // The result is not checked, because the seek may succeed although the data was lost. What
    // counts is that the next operation reports it.
    file->SeekRelative(1);
    EXPECT_FALSE(c.after(*file));
  }
}

// The run-time's fclose returns 0 although its own final flush failed: a
// write that only the close carries out must still fail the close.
TEST(FileWin, CloseReportsAFinalWriteThatFailed) {
  std::vector<std::string> targets;
  // Either target may be absent, and the test runs with those it finds.
  if (test::HaveFullDevice()) targets.push_back(test::kFullDevice);
  if (const auto disk = test::FullDisk()) targets.push_back(*disk + "\\close.dat");
  if (targets.empty()) GTEST_SKIP() << "no full device or file system here";
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    for (const File::Mode mode : {File::Mode::kWrite, File::Mode::kReadWrite}) {
      auto file = File::Open(target, mode);
      ASSERT_NE(file, nullptr);
      // Few enough to stay in the buffer, so the write succeeds and the close is the first to meet
      // the full target.
      const std::string bytes(100, 'x');
      EXPECT_TRUE(file->Write(bytes.data(), bytes.size())) << "buffered";
      EXPECT_FALSE(file->Close());
      // On the full disk only kWrite is tried; kReadWrite runs against the device alone.
      if (mode == File::Mode::kWrite && target != test::kFullDevice) break;  // created only once
    }
  }
}

// The file system has a largest file size; a move beyond it fails and the
// position stays where it was.
TEST(FileWin, MoveBeyondTheLargestFileSizeFails) {
  WinTempFolder temp;
  temp.Write(L"m.dat", "0123456789");
  auto file = File::Open(temp.Utf8() + "\\m.dat", File::Mode::kReadWrite);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->SeekRelative(2));
  bool refused = false;
  // Each move adds one byte less than 2 GiB. After 8192 moves the position is still 8190 bytes
  // short of 16 TiB, and the next one crosses it, so 8200 are enough to reach that limit.
  for (int i = 0; i < 8200 && !refused; ++i) refused = !file->SeekRelative(INT32_MAX);
  if (!refused) GTEST_SKIP() << "this file system takes a position beyond 16 TiB";
  // A refused move is no lost data, so the close succeeds; the accepted moves have not lengthened
  // the file either.
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(temp.Read(L"m.dat"), "0123456789");
}

TEST(FileWin, SetNormalAttributesClearsReadOnlyHiddenAndSystem) {
  WinTempFolder temp;
  temp.Write(L"r.dat", "x");
  const std::wstring wide = temp.Wide(L"r.dat");
  ASSERT_TRUE(SetFileAttributesW(
      wide.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // Makes sure that the attribute was really set; otherwise the checks below would pass without
  // the call doing anything.
  ASSERT_NE(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  EXPECT_TRUE(SetNormalAttributes(temp.Utf8() + "\\r.dat"));
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            0u);
  // The practical result: a read-only file could not be opened for writing.
  EXPECT_NE(File::Open(temp.Utf8() + "\\r.dat", File::Mode::kReadWrite), nullptr);
  EXPECT_FALSE(SetNormalAttributes(temp.Utf8() + "\\missing.dat"));
}

TEST(FileWin, CurrentDirectoryWithChineseCharacters) {
  WinTempFolder temp;
  const std::string game = temp.Utf8() + "\\" + kGameUtf8;
  ASSERT_TRUE(CreateOneDirectory(game));
  wchar_t saved[MAX_PATH * 4] = {};
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH * 4, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(Utf8ToWide(game).c_str()));
  const auto current = CurrentDirectory();
  // Restored before the assertions, since the setting is shared by the whole process and Windows
  // does not remove a folder that is a current directory.
  SetCurrentDirectoryW(saved);
  ASSERT_TRUE(current.has_value());
  // The path comes back in UTF-8, equal byte for byte to the text it was set from.
  EXPECT_EQ(*current, game);
}

TEST(FileWin, PackageNamesAreDecodedWithTheAnsiCodePage) {
  // ASCII is the same in both encodings, and neither kind of separator is altered.
  EXPECT_EQ(PackageNameToUtf8("data\\maps/a.map"), "data\\maps/a.map");
  EXPECT_EQ(PackageNameToUtf8(""), "");
  // The bytes below mean these characters only in code page 936; elsewhere they would decode to
  // something else.
  if (GetACP() != 936) GTEST_SKIP() << "system code page is " << GetACP() << ", not 936";
  // GBK: C4E3 BAC3 is "你好", CAFD BEDD is "数据".
  EXPECT_EQ(PackageNameToUtf8("\xC4\xE3\xBA\xC3"), "\xE4\xBD\xA0\xE5\xA5\xBD");
  // The second byte of a GBK character can have the value of a backslash, so a real separator can
  // be told apart only by decoding whole characters.
  EXPECT_EQ(PackageNameToUtf8("\xCA\xFD\xBE\xDD\\a.dat"), "\xE6\x95\xB0\xE6\x8D\xAE\\a.dat");
}

TEST(WideText, RoundTripsAndReplacesInvalidInput) {
  // The emoji lies outside the 16-bit range: its 4 UTF-8 bytes become the two UTF-16 units D83D
  // DE00 and must be joined again on the way back.
  const std::string text = "D:\\\xE6\xB8\xB8\xE6\x88\x8F/\xF0\x9F\x98\x80";  // 游戏, an emoji
  EXPECT_EQ(Utf8ToWide(text), L"D:\\\u6E38\u620F/\U0001F600");
  EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
  EXPECT_EQ(Utf8ToWide(""), L"");
  // FF never occurs in UTF-8 and becomes one U+FFFD, while the text around it is kept. The literal
  // is split because "b" is a hexadecimal digit and would otherwise be read as part of the escape.
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            L"a\uFFFDb");
}

}  // namespace
}  // namespace velmora::platform
