// The applier's failure table: header, version and decompression failures
// change nothing and show the listed message (or none).
#include <functional>

#include "applier_fixture.h"

namespace velmora::test {
namespace {

// Starts the messages that name the package by its bare file name, without the folder.
const std::string N = kName;

// A package whose body is long enough to test the bzip2 slack of 600 bytes.
PackageWriter Sizeable() {
  // Returned by value, because the temporary writer ends with this statement. The 1000 data bytes
  // also keep the body size minus 601 above zero in the table below.
  return std::move(PackageWriter(kVersion).Add("big.dat", ByteVector(1000, 'b')));
}

// A bzip2 body of four blocks, which is decoded on threads.
PackageWriter Blocks() {
  std::string text;
  // With bzip2's smallest block size of 100,000 bytes, a little over 350,000 bytes of text fill
  // three blocks and part of a fourth. The changing numbers keep the text from being one repeated
  // run, which bzip2 would shorten before it fills its blocks.
  for (int i = 0; text.size() < 350000; ++i) text += "entry " + std::to_string(i * 31337LL) + ";";
  return std::move(PackageWriter(kVersion).Bzip2(1).Add("big.dat", Bytes(text)));
}

// Works on its own copy and flips a single bit, so the byte is certain to change whatever it held.
// The index must lie inside the bytes.
ByteVector Flipped(ByteVector bytes, std::size_t at) {
  bytes[at] ^= 0x04;
  return bytes;
}

// Builds the 12 header bytes alone, in file order: magic, version, uncompressed size. With no body
// behind them, a case can stop in the header checks or give the decoder empty input.
ByteVector Header(std::uint32_t magic, PackedVersion version, std::uint32_t size) {
  ByteVector bytes;
  AppendLe32(bytes, magic);
  AppendLe32(bytes, version.Value());
  AppendLe32(bytes, size);
  return bytes;
}

// The length must not exceed the current size, since resize would then append zeros instead of
// cutting.
ByteVector Truncated(ByteVector bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// The package is a function, so each one is built when its case runs. An empty message list means
// that the package is refused without a box.
struct LoadFailure {
  const char* label;
  std::function<ByteVector()> package;
  std::vector<std::string> messages;
};

std::vector<LoadFailure> LoadFailures() {
  // The true body sizes come from the same writers the cases use, so "one more" or "601 fewer"
  // stays exact if the section layout changes. The lambdas copy these sizes, because they are
  // called after this function has returned.
  const std::size_t bzip2Body = Sizeable().Body().size();
  const std::size_t lzoBody = Sizeable().Lzo1x().Body().size();
  const std::size_t blocksBody = Blocks().Body().size();
  const auto size = [](std::size_t n) { return static_cast<std::uint32_t>(n); };
  // The cases follow the order of the checks: under 12 bytes no box, then the magic, then the
  // version, then decompression. For bzip2, a body up to 600 bytes longer than declared still gets
  // the length message, while 601 bytes more gives the plain decompression error. LZO1X shows one
  // message for any of its failures here.
  return {
      {"empty file", [] { return ByteVector(); }, {}},
      {"one byte", [] { return ByteVector{0x5A}; }, {}},
      {"eleven bytes of a good header",
       [] { return Truncated(Header(package::kMagicBzip2, kVersion, 4), 11); },
       {}},
      {"zero magic", [] { return Header(0, kVersion, 4); }, {N + "不是合法的更新文件!"}},
      {"bzip2 magic with its lowest byte changed",
       [] { return PackageWriter(kVersion).MagicField(package::kMagicBzip2 ^ 0x01).Build(); },
       {N + "不是合法的更新文件!"}},
      {"bzip2 magic with its second byte changed",
       [] { return PackageWriter(kVersion).MagicField(package::kMagicBzip2 ^ 0x0100).Build(); },
       {N + "不是合法的更新文件!"}},
      {"LZO1X magic with its lowest byte changed",
       [] {
         // Flipping one bit changes this byte alone, so the case fails if the comparison skips the
         // lowest byte. The next case does the same for the second byte.
         return PackageWriter(kVersion).Lzo1x().MagicField(package::kMagicLzo1x ^ 0x80).Build();
       },
       {N + "不是合法的更新文件!"}},
      {"LZO1X magic with its second byte changed",
       [] {
         return PackageWriter(kVersion).Lzo1x().MagicField(package::kMagicLzo1x ^ 0x0200).Build();
       },
       {N + "不是合法的更新文件!"}},
      {"bzip2 magic in the other byte order",
       [] { return PackageWriter(kVersion).MagicField(0x5A424C56).Build(); },
       {N + "不是合法的更新文件!"}},
      {"LZO1X magic in the other byte order",
       [] { return PackageWriter(kVersion).Lzo1x().MagicField(0x44554C56).Build(); },
       {N + "不是合法的更新文件!"}},
      {"magic tested before the version",
       [] { return Header(0x12345678, kVersion.WithBuild(7), 4); },
       {N + "不是合法的更新文件!"}},
      {"version differs in the build only",
       [] { return PackageWriter(kVersion.WithBuild(7)).Build(); },
       {N + "版本号错误!"}},
      {"version differs in the major only",
       [] { return PackageWriter(PackedVersion::FromParts(2, 2, 6)).Lzo1x().Build(); },
       {N + "版本号错误!"}},
      {"bzip2: exactly 12 bytes",
       [] { return Header(package::kMagicBzip2, kVersion, 4); },
       {N + "解压错误!"}},
      {"bzip2: body is not a stream",
       [] { return PackageWriter(kVersion).CompressedBody(Bytes("not bzip2 at all")).Build(); },
       {N + "解压错误!"}},
      {"bzip2: stream cut short",
       [] {
         ByteVector file = Sizeable().Build();
         // A bzip2 stream closes with a 6-byte end mark and a 4-byte CRC, so the cut lands in that
         // closing part and the block before it stays whole.
         return Truncated(file, file.size() - 10);
       },
       {N + "解压错误!"}},
      {"bzip2: yields one byte fewer than declared",
       [=] { return Sizeable().UncompressedSizeField(size(bzip2Body + 1)).Build(); },
       {N + "解压错误! 长度不匹配"}},
      {"bzip2: yields one byte more than declared",
       [=] { return Sizeable().UncompressedSizeField(size(bzip2Body - 1)).Build(); },
       {N + "解压错误! 长度不匹配"}},
      {"bzip2: yields exactly 600 bytes more",
       [=] { return Sizeable().UncompressedSizeField(size(bzip2Body - 600)).Build(); },
       {N + "解压错误! 长度不匹配"}},
      {"bzip2: yields 601 bytes more",
       [=] { return Sizeable().UncompressedSizeField(size(bzip2Body - 601)).Build(); },
       {N + "解压错误!"}},
      {"bzip2 blocks: stream cut short in a block",
       [] {
         ByteVector file = Blocks().Build();
         // Half the file lies well inside the compressed blocks, so a block is left without its
         // end.
         return Truncated(file, file.size() / 2);
       },
       {N + "解压错误!"}},
      {"bzip2 blocks: stream cut short in the stream CRC",
       [] {
         ByteVector file = Blocks().Build();
         // The stream CRC is the last 4 bytes, give or take the padding bits, so every block is
         // still complete and just the final check lacks its data.
         return Truncated(file, file.size() - 2);
       },
       {N + "解压错误!"}},
      {"bzip2 blocks: a block's data or CRC broken",
       [] {
         ByteVector file = Blocks().Build();
         // A third of the way in lies block data, not the closing part. The damage has to be
         // reported even though the other blocks decode on their own.
         return Flipped(file, file.size() / 3);
       },
       {N + "解压错误!"}},
      {"bzip2 blocks: stream CRC broken",
       [] {
         ByteVector file = Blocks().Build();
         // The third byte from the end lies wholly inside the stream CRC, because the padding
         // after it is at most 7 bits. Each block still matches its own CRC, so this case depends
         // on the check across blocks.
         return Flipped(file, file.size() - 3);
       },
       {N + "解压错误!"}},
      {"bzip2 blocks: yields one byte fewer than declared",
       [=] { return Blocks().UncompressedSizeField(size(blocksBody + 1)).Build(); },
       {N + "解压错误! 长度不匹配"}},
      {"bzip2 blocks: yields one byte more than declared",
       [=] { return Blocks().UncompressedSizeField(size(blocksBody - 1)).Build(); },
       {N + "解压错误! 长度不匹配"}},
      {"bzip2 blocks: yields exactly 600 bytes more",
       [=] { return Blocks().UncompressedSizeField(size(blocksBody - 600)).Build(); },
       {N + "解压错误! 长度不匹配"}},
      {"bzip2 blocks: yields 601 bytes more",
       [=] { return Blocks().UncompressedSizeField(size(blocksBody - 601)).Build(); },
       {N + "解压错误!"}},
      {"bzip2 blocks: yields far more than declared",
       [=] { return Blocks().UncompressedSizeField(1000).Build(); },
       {N + "解压错误!"}},
      {"LZO1X: exactly 12 bytes",
       [] { return Header(package::kMagicLzo1x, kVersion, 4); },
       {N + "解压缩错误!"}},
      {"LZO1X: body is not a stream",
       [] { return PackageWriter(kVersion).Lzo1x().CompressedBody(ByteVector(40, 0xFF)).Build(); },
       {N + "解压缩错误!"}},
      {"LZO1X: stream cut short",
       [] {
         ByteVector file = Sizeable().Lzo1x().Build();
         // An LZO1X stream ends with a 3-byte end mark, so the data is complete here and just the
         // mark is gone.
         return Truncated(file, file.size() - 3);
       },
       {N + "解压缩错误!"}},
      {"LZO1X: yields fewer bytes than declared",
       [=] { return Sizeable().Lzo1x().UncompressedSizeField(size(lzoBody + 1)).Build(); },
       {N + "解压缩错误!"}},
      {"LZO1X: yields 16 bytes more (fills the buffer)",
       [=] { return Sizeable().Lzo1x().UncompressedSizeField(size(lzoBody - 16)).Build(); },
       {N + "解压缩错误!"}},
      {"LZO1X: yields 17 bytes more (overruns the buffer)",
       [=] { return Sizeable().Lzo1x().UncompressedSizeField(size(lzoBody - 17)).Build(); },
       {N + "解压缩错误!"}},
  };
}

TEST_F(ApplierTest, LoadFailuresShowTheirMessageAndTouchNothing) {
  // This is the target of the packages from Sizeable and Blocks. If one of them were applied in
  // spite of its failure, "old" would be replaced and the snapshot would differ.
  PutGameFile("big.dat", "old");
  PutGameFile("data/keep.dat", "keep");
  // Taken once for the whole table: a change made by any case also shows in the cases after it, so
  // look at the first label that fails.
  const TreeSnapshot before = Snapshot(Game());
  for (const LoadFailure& failure : LoadFailures()) {
    SCOPED_TRACE(failure.label);
    ClearMessages();
    EXPECT_FALSE(ApplyPackage(failure.package()));
    EXPECT_EQ(Messages(), ErrorBoxes(failure.messages));
    EXPECT_EQ(Snapshot(Game()), before);
  }
}

TEST_F(ApplierTest, MissingPackageNamesTheBareFileName) {
  // No package was written, so the package folder is empty. The message gives the bare file name,
  // while messages about targets give the full path.
  EXPECT_FALSE(Apply());
  EXPECT_EQ(Messages(), ErrorBoxes({"打开更新数据文件[patch1.2.6.vlmr]失败!\n"
                                    "请确认更新时游戏不在运行。"}));
  EXPECT_TRUE(Snapshot(Game()).empty());
}

TEST_F(ApplierTest, PackageThatIsADirectoryCannotBeOpened) {
  // The name exists but is a folder, so testing for existence would not be enough. The result must
  // be the same message as for a missing package.
  std::filesystem::create_directory(Packages() / kName);
  EXPECT_FALSE(Apply());
  EXPECT_EQ(Messages(), ErrorBoxes({"打开更新数据文件[patch1.2.6.vlmr]失败!\n"
                                    "请确认更新时游戏不在运行。"}));
}

TEST_F(ApplierTest, UnknownTagInTheThirdSectionKeepsTheFirstTwo) {
  PutGameFile("m.dat", "0123456789");
  // Apart from its tag this section is well formed, so the tag alone must stop the walk.
  const ByteVector bogus = SectionBytes(0x12345678, 0, "c.dat", Bytes("never"));
  for (bool lzo : {false, true}) {
    SCOPED_TRACE(lzo ? "LZO1X" : "bzip2");
    ClearMessages();
    PackageWriter writer(kVersion);
    if (lzo) writer.Lzo1x();
    writer.Add("a.dat", Bytes("first")).Modify("m.dat", 10, {{0, Bytes("AB")}}).Raw(bogus);
    // A valid section after the unknown one shows that the walk ends there and does not skip ahead
    // to the next section.
    writer.Add("d.dat", Bytes("after"));
    EXPECT_FALSE(ApplyPackage(writer.Build()));
    EXPECT_EQ(Messages(), ErrorBoxes({N + "含有不合法的数据节!"}));
    EXPECT_EQ(GameFile("a.dat"), "first");
    EXPECT_EQ(GameFile("m.dat"), "AB23456789");
    EXPECT_FALSE(std::filesystem::exists(Game() / "c.dat"));
    EXPECT_FALSE(std::filesystem::exists(Game() / "d.dat"));
    // Restored for the second round. Otherwise the file would already hold "AB23456789", and the
    // LZO1X round would pass even if its MODI section did nothing.
    PutGameFile("m.dat", "0123456789");
  }
}

TEST_F(ApplierTest, ModifyTagInFileOrderLettersIsNoTag) {
  // The bytes M, O, D, I in file order read as 0x49444F4D.
  const ByteVector section = SectionBytes(0x49444F4D, 0, "a.dat", {});
  EXPECT_FALSE(ApplyPackage(PackageWriter(kVersion).Raw(section).Build()));
  EXPECT_EQ(Messages(), ErrorBoxes({N + "含有不合法的数据节!"}));
}

TEST_F(ApplierTest, ModifyOfAMissingTargetNamesTheFullPathAndCreatesNothing) {
  PutGameFile("before.dat", "x");
  ByteVector package = PackageWriter(kVersion)
                           .Add("first.dat", Bytes("1"))
                           .Modify("data/missing.dat", 4, {{0, Bytes("abcd")}})
                           .Build();
  // The folder exists, so the file itself is what is missing, and an open that creates files would
  // succeed and be noticed below.
  std::filesystem::create_directory(Game() / "data");
  EXPECT_FALSE(ApplyPackage(package));
  EXPECT_EQ(Messages(), ErrorBoxes({"打开要更新的文件[" + ShownTarget("data/missing.dat") +
                                    "]失败!\n请确认更新时游戏不在运行。"}));
  // There is no rollback: a section applied before the failing one keeps its effect.
  EXPECT_EQ(GameFile("first.dat"), "1");
  EXPECT_FALSE(std::filesystem::exists(Game() / "data/missing.dat"));
}

TEST_F(ApplierTest, ModifyOfADirectoryCannotBeOpened) {
  std::filesystem::create_directory(Game() / "dir");
  EXPECT_FALSE(ApplyPackage(PackageWriter(kVersion).Modify("dir", 0, {}).Build()));
  EXPECT_EQ(Messages(), ErrorBoxes({"打开要更新的文件[" + ShownTarget("dir") +
                                    "]失败!\n请确认更新时游戏不在运行。"}));
  // The failed open must neither remove the folder nor replace it with a file.
  EXPECT_TRUE(std::filesystem::is_directory(Game() / "dir"));
}

// A move the file system refuses would leave the position where it stood
// and put the chunk's bytes in the wrong place: the section fails instead.
TEST_F(ApplierTest, MoveBeforeTheStartFailsTheSection) {
  PutGameFile("m.dat", "0123456789");
  // The first chunk writes "AB" at 2 and leaves the position at 4, so moving back 5 would land at
  // -1. The file opened without trouble, which is why the message below is the one for writing.
  const ByteVector package = PackageWriter(kVersion)
                                 .Modify("m.dat", 10, {{2, Bytes("AB")}, {-5, Bytes("wrong")}})
                                 .Add("after.dat", Bytes("never"))
                                 .Build();
  EXPECT_FALSE(ApplyPackage(package));
  EXPECT_EQ(Messages(), ErrorBoxes({"写入文件[" + ShownTarget("m.dat") +
                                    "]失败!\n请确认磁盘空间足够且游戏不在运行。"}));
  // The first chunk's bytes remain, and no byte of "wrong" was written at position 4, where the
  // refused move left off.
  EXPECT_EQ(GameFile("m.dat"), "01AB456789");
  EXPECT_FALSE(std::filesystem::exists(Game() / "after.dat"));
}

TEST_F(ApplierTest, LongGameDirectoryGivesCompleteMessages) {
  // The folders need not exist: both targets fail to open either way.
  std::filesystem::path deep = Game();
  // Twelve folders of 40 letters and a separator add 12 * 41 = 492 characters, which puts the path
  // above the 480 asserted below while each single folder name stays short.
  for (int i = 0; i < 12; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  const std::string gameDir = deep.string() + "/";
  ASSERT_GT(gameDir.size(), 480u);
  struct Case {
    ByteVector package;
    std::string message;
  } cases[] = {
      {PackageWriter(kVersion).Modify("gone.dat", 0, {}).Build(),
       "打开要更新的文件[" + platform::ShownPath(gameDir + "gone.dat") +
           "]失败!\n请确认更新时游戏不在运行。"},
      {PackageWriter(kVersion).Add("nodir/new.dat", {}).Build(),
       "增添文件[" + platform::ShownPath(gameDir + "nodir/new.dat") +
           "]失败!\n请确认更新时游戏不在运行。"},
  };
  for (const Case& c : cases) {
    ClearMessages();
    PutPackage(c.package);
    // Built by hand because the fixture's Apply uses the test's own game folder. The boxes still
    // go to the fixture's recorder, so Messages sees them.
    CPatchPackage package({kName, kVersion, PackageDir(), gameDir}, Sink(), Unkeyed());
    EXPECT_FALSE(package.Apply());
    EXPECT_EQ(Messages(), ErrorBoxes({c.message}));
  }
}

}  // namespace
}  // namespace velmora::test
