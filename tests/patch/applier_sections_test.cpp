// What MODI and ADDF sections do to the game folder.
#include <filesystem>

#include "applier_fixture.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;

// One MODI section and the file it works on. In each row the length of `after` equals `finalSize`,
// because the section sets the file's length as well as its bytes.
struct ModifyCase {
  const char* label;
  std::string before;
  // Each chunk is a signed skip and the bytes to write there. The skip counts from where the
  // previous chunk ended, or from 0 for the first one. With {5, "AB"} and {-4, "C"}, the first
  // chunk covers 5 and 6 and ends at 7, so "C" lands on 3.
  std::vector<Chunk> chunks;
  std::uint32_t finalSize;
  // Rows with zero bytes need the `s` suffix on the literal: without it the string would end at
  // the first zero and the expected length would be too short.
  std::string after;
};

// The last row shows how an overlap resolves: "abcdef" fills 0 to 5 and ends at 6, the skip of -4
// goes back to 2, and "XY" replaces "cd", so the later chunk wins.
const ModifyCase kModifyCases[] = {
    {"empty list and final size 0 empties the file", "0123456789", {}, 0, ""},
    {"empty list only cuts to final size", "0123456789", {}, 4, "0123"},
    {"empty list only extends with zeros", "abc", {}, 6, "abc\0\0\0"s},
    {"first skip counts from the start", "0123456789", {{3, Bytes("AB")}}, 10, "012AB56789"},
    {"next skip counts from the end of the previous chunk",
     "0123456789",
     {{1, Bytes("A")}, {2, Bytes("B")}},
     10,
     "0A23B56789"},
    {"a chunk of length 0 only moves", "0123456789", {{3, {}}, {1, Bytes("Q")}}, 10, "0123Q56789"},
    {"a negative skip rewrites earlier bytes",
     "0123456789",
     {{5, Bytes("AB")}, {-4, Bytes("C")}},
     10,
     "012C4AB789"},
    {"a chunk past the end lengthens the file, the gap reads as zeros",
     "abc",
     {{5, Bytes("Z")}},
     9,
     "abc\0\0Z\0\0\0"s},
    {"final size below the last chunk's end cuts its tail", "abc", {{0, Bytes("WXYZ")}}, 2, "WX"},
    {"final size beyond the end appends zeros", "ab", {{0, Bytes("AB")}}, 5, "AB\0\0\0"s},
    {"chunks may overlap",
     "0000000000",
     {{0, Bytes("abcdef")}, {-4, Bytes("XY")}},
     10,
     "abXYef0000"},
};

TEST_F(ApplierTest, ModifySectionsPatchInPlace) {
  for (bool lzo : {false, true}) {
    for (const ModifyCase& c : kModifyCases) {
      SCOPED_TRACE(std::string(c.label) + (lzo ? " (LZO1X)" : " (bzip2)"));
      // The fixture lives through both loops, so a box from one case would otherwise still be
      // there for the next.
      ClearMessages();
      // Written anew for each case, since the previous one left its patched content under the same
      // name.
      PutGameFile("data/m.dat", c.before);
      PackageWriter writer(kVersion);
      if (lzo) writer.Lzo1x();
      EXPECT_TRUE(ApplyPackage(writer.Modify("data/m.dat", c.finalSize, c.chunks).Build()));
      EXPECT_TRUE(Messages().empty());
      EXPECT_EQ(GameFile("data/m.dat"), c.after);
    }
  }
}

// One ADDF section applied to a game folder that holds nothing but `existingDirs`.
struct AddCase {
  const char* label;
  // Made with create_directories, so "x/y" brings "x" along and both must then appear in
  // `dirsAfter`.
  std::vector<std::string> existingDirs;
  std::string name;
  bool applied;
  std::vector<std::string> dirsAfter;  // every folder below the game folder
};

// Only the parts between '/' count as components to create, and the first of them must already
// exist. In "x/y\z/a.dat" the second component is "y\z" as a whole, so x/y is never made and the
// open fails.
const AddCase kAddCases[] = {
    {"a name without '/' is a file in the game folder", {}, "a.dat", true, {}},
    {"the first component is never created", {}, "x/a.dat", false, {}},
    {"deeper components are created", {"x"}, "x/y/a.dat", true, {"x", "x/y"}},
    {"several levels, in order", {"x"}, "x/y/z/a.dat", true, {"x", "x/y", "x/y/z"}},
    {"existing folders are fine", {"x/y"}, "x/y/a.dat", true, {"x", "x/y"}},
    {"'\\' separators name the same file", {"x/y"}, "x\\y\\a.dat", true, {"x", "x/y"}},
    {"'\\' separators make no folders", {"x"}, "x\\y\\a.dat", false, {"x"}},
    {"mixed separators: only '/' counts", {"x"}, "x/y\\z/a.dat", false, {"x"}},
};

TEST_F(ApplierTest, AddSectionsFollowTheDirectoryRule) {
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(c.label);
    ClearMessages();
    // Start from an empty game folder, or folders made for an earlier case would let a later one
    // succeed and would show up in its list.
    std::filesystem::remove_all(Game());
    std::filesystem::create_directory(Game());
    for (const std::string& dir : c.existingDirs) std::filesystem::create_directories(Game() / dir);

    EXPECT_EQ(ApplyPackage(PackageWriter(kVersion).Add(c.name, Bytes("content")).Build()),
              c.applied);
    // The name as the test looks it up on disk: a '\' in a Name separates folders just as '/'
    // does, although it never causes one to be made.
    std::string onDisk = c.name;
    for (char& ch : onDisk) {
      if (ch == '\\') ch = '/';
    }
    if (c.applied) {
      EXPECT_TRUE(Messages().empty());
      EXPECT_EQ(GameFile(onDisk), "content");
    } else {
      // The path in the box has the system's separators throughout.
      EXPECT_EQ(Messages(), ErrorBoxes({"增添文件[" + ShownTarget(c.name) +
                                        "]失败!\n请确认更新时游戏不在运行。"}));
    }
    // Snapshot gives folders the content "<dir>", which tells them from files here because the
    // only file written holds "content". The comparison below depends on order, so `dirsAfter`
    // lists a parent before its child.
    std::vector<std::string> dirs;
    for (const auto& [path, content] : Snapshot(Game())) {
      if (content == "<dir>") dirs.push_back(path);
    }
    // Checked for refused names too: a section that fails must leave no new folder in these cases.
    EXPECT_EQ(dirs, c.dirsAfter);
  }
}

TEST_F(ApplierTest, AddCreatesTruncatesAndWritesExactlyTheData) {
  // Longer than the new content, so a file that was overwritten without being truncated would keep
  // a visible tail.
  PutGameFile("old.dat", "a much longer old content");
  const ByteVector package = PackageWriter(kVersion)
                                 .Add("old.dat", Bytes("new"))
                                 .Add("empty.dat", {})
                                 .Add("binary.dat", Bytes("\0\1\2\xff"s))
                                 .Build();
  EXPECT_TRUE(ApplyPackage(package));
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(GameFile("old.dat"), "new");
  // Existence is checked separately, so the empty-content check below does not depend on how
  // GameFile treats a missing file.
  EXPECT_TRUE(std::filesystem::exists(Game() / "empty.dat"));
  EXPECT_EQ(GameFile("empty.dat"), "");
  // The data starts with a zero byte, so the `s` suffix is what makes this a comparison of four
  // bytes instead of an empty string.
  EXPECT_EQ(GameFile("binary.dat"), "\0\1\2\xff"s);
}

// A tiny package can carry a Name of 200,000 nested components. The
// directories are made in order until the system takes no longer path, and
// the open then fails; making them costs us time linear in the Name.
TEST_F(ApplierTest, VeryDeepNameMakesWhatTheSystemTakesThenFailsToOpen) {
  // The first component is never created by the applier, so without this folder the section would
  // fail before making any.
  std::filesystem::create_directory(Game() / "d");
  std::string name;
  for (int i = 0; i < 200000; ++i) name += "d/";
  name += "f.dat";
  const ByteVector package = PackageWriter(kVersion).Lzo1x().Add(name, Bytes("x")).Build();
  // The Name is 400,005 bytes long, but its repeated "d/" compresses to almost nothing.
  EXPECT_LT(package.size(), 4000u);
  EXPECT_FALSE(ApplyPackage(package));
  // The box shows the path's beginning and end, not 400 KB of it.
  ASSERT_EQ(Messages().size(), 1u);
  const std::string text = Messages()[0].text;
  // The shortened path is checked from both sides: this start includes the game folder, while the
  // tail below holds the last components and the rest of the message.
  const std::string head = "增添文件[" + ShownTarget("d/d/d/");
  const std::string tail =
      platform::ShownPath("d/d/d/f.dat") + "]失败!\n请确认更新时游戏不在运行。";
  EXPECT_LT(text.size(), 3000u);
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with(tail)) << text;
  EXPECT_NE(text.find("\xE2\x80\xA6"), std::string::npos) << text;  // …
  // Only a few levels are checked, because how deep the folders go depends on the system's path
  // limit.
  EXPECT_TRUE(std::filesystem::is_directory(Game() / "d/d/d/d"));
}

// The first MODI turns "0123456789" into "01ab456789" plus two zeros. The second writes "YZ" at
// 10, goes back 12 from its end to put "!" at 0, and cuts to 6 bytes, leaving "!1ab45". Any other
// order would give a different result.
TEST_F(ApplierTest, SectionsOnTheSameFileApplyInOrder) {
  const ByteVector package = PackageWriter(kVersion)
                                 .Add("f.dat", Bytes("0123456789"))
                                 .Modify("f.dat", 12, {{2, Bytes("ab")}})
                                 .Modify("f.dat", 6, {{10, Bytes("YZ")}, {-12, Bytes("!")}})
                                 .Build();
  EXPECT_TRUE(ApplyPackage(package));
  EXPECT_EQ(GameFile("f.dat"), "!1ab45");
}

TEST_F(ApplierTest, OnlyTheTerminatingTagChangesNothing) {
  PutGameFile("keep.dat", "keep");
  const TreeSnapshot before = Snapshot(Game());
  for (bool lzo : {false, true}) {
    PackageWriter writer(kVersion);
    if (lzo) writer.Lzo1x();
    // The four bytes are the terminating tag alone, which proves that the package really has no
    // section.
    ASSERT_EQ(writer.Body().size(), 4u);
    EXPECT_TRUE(ApplyPackage(writer.Build()));
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(Snapshot(Game()), before);
  }
}

TEST_F(ApplierTest, BytesAfterTheStreamOrTheTerminatorAreIgnored) {
  const ByteVector stray = Bytes("stray bytes that are no stream");
  // Enough for four bzip2 blocks of 100k, decoded on threads; and a second
  // whole stream, which must not be decoded.
  ByteVector filler;
  for (int i = 0; filler.size() < 350000; ++i) {
    const std::string word = std::to_string(i * 7877LL) + " ";
    filler.insert(filler.end(), word.begin(), word.end());
  }
  // Its a.dat holds "B" where the packages under test write "A", so decoding and applying this
  // second stream would change the file that is checked.
  const ByteVector other =
      PackageWriter(kVersion).Bzip2(1).Add("a.dat", Bytes("B")).Add("c.dat", filler).Build();
  // Drops the 12 bytes ahead of the compressed stream, so that what gets appended starts directly
  // with a stream.
  const ByteVector secondStream(other.begin() + 12, other.end());
  struct Case {
    const char* label;
    PackageWriter writer;
  } cases[] = {
      {"LZO1X, bytes after the end-of-stream marker",
       std::move(PackageWriter(kVersion).Lzo1x().Add("a.dat", Bytes("A")).AfterStream(stray))},
      {"LZO1X 999, bytes after the end-of-stream marker", std::move(PackageWriter(kVersion)
                                                                        .Lzo1x(LzoMethod::kBest)
                                                                        .Add("a.dat", Bytes("A"))
                                                                        .AfterStream(stray))},
      {"bzip2, bytes after the end of the stream",
       std::move(PackageWriter(kVersion).Bzip2(1).Add("a.dat", Bytes("A")).AfterStream(stray))},
      {"bzip2 in blocks, bytes after the end of the stream", std::move(PackageWriter(kVersion)
                                                                           .Bzip2(1)
                                                                           .Add("a.dat", Bytes("A"))
                                                                           .Add("b.dat", filler)
                                                                           .AfterStream(stray))},
      {"bzip2 in blocks, a second stream after the first",
       std::move(PackageWriter(kVersion)
                     .Bzip2(1)
                     .Add("a.dat", Bytes("A"))
                     .Add("b.dat", filler)
                     .AfterStream(secondStream))},
      {"bytes after the terminating tag",
       std::move(PackageWriter(kVersion).Add("a.dat", Bytes("A")).AfterTerminator(stray))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a.dat from the previous case would satisfy the content check even if the
    // current package wrote nothing.
    std::filesystem::remove(Game() / "a.dat");
    EXPECT_TRUE(ApplyPackage(c.writer.Build()));
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(GameFile("a.dat"), "A");
  }
}

TEST_F(ApplierTest, PackageDirectoryAndGameDirectoryMayMixSeparators) {
  PutGameFile("data/a.dat", "xxxx");
  PutPackage(PackageWriter(kVersion).Modify("data/a.dat", 4, {{0, Bytes("ok")}}).Build());
  // Where the system's separator is '\', the folder ends in '\' and the Name adds '/', so the
  // joined path holds both.
  const char separator = platform::DirectorySeparator();
  CPatchPackage package(
      {kName, kVersion, Packages().string() + separator, Game().string() + separator}, Sink(),
      Unkeyed());
  EXPECT_TRUE(package.Apply());
  EXPECT_EQ(GameFile("data/a.dat"), "okxx");
}

// A Name's own '\\' is a separator on every platform.
TEST_F(ApplierTest, NameMayUseBackslashes) {
  PutGameFile("data/a.dat", "xxxx");
  EXPECT_TRUE(
      ApplyPackage(PackageWriter(kVersion).Modify("data\\a.dat", 4, {{1, Bytes("ok")}}).Build()));
  // The skip of 1 keeps the first byte, "ok" replaces the next two, and the last stays.
  EXPECT_EQ(GameFile("data/a.dat"), "xokx");
}

// The package is only constructed, never applied, so no file of that name is needed; the name
// comes back as given, even though it differs from the fixture's usual one.
TEST_F(ApplierTest, PackageKeepsItsName) {
  CPatchPackage package({"patch9.9.9.vlmr", kVersion, PackageDir(), GameDir()}, Sink(), Unkeyed());
  EXPECT_EQ(package.Name(), "patch9.9.9.vlmr");
}

}  // namespace
}  // namespace velmora::test
