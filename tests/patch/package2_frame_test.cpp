// Reference frames in format-2 delta sections: a few bytes of new content
// made by one zstd frame against a range of the installed file, among
// command blocks, through the applier the updater uses; every way such a
// block can be broken, refused with nothing touched; runs of frames decoded
// on one thread and on several alike; and the publisher's choice, which
// keeps a frame only where it is the smaller.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "applier_fixture.h"
#include "patch/delta_script.h"
#include "patch/frame_choice.h"
#include "patch/package2_apply.h"
#include "patch/package2_writer.h"
#include "patch/reference_frame.h"

namespace velmora::test {
namespace {

using package::DeltaFrame;
using package::DeltaOp;
using package::DeltaPlacedFrame;
using package::DeltaScript;

// "0123" copied, then 40 bytes as a frame against the old bytes
// "GHIJKLMNOPQRST" (offset 16), then "ABCD" copied from offset 10: the
// copy's seek counts from where the first copy left the old position.
const std::string kOld = "0123456789ABCDEFGHIJKLMNOPQRST";
const std::string kPiece = "GHIJKLMNOPQRSTGHIJKLMNOPQRSTGHIJKLMNOPQR";
const std::string kNew = "0123" + kPiece + "ABCD";
constexpr std::uint32_t kPieceLength = 40;
constexpr std::uint64_t kPrefixOffset = 16;
constexpr std::uint32_t kPrefixLength = 14;

ByteVector Span(std::string_view text) { return Bytes(text); }

// A frame made by hand (RFC 8878): a four-byte content size, a window
// descriptor of 2^windowLog bytes, and one RLE block of length times byte.
ByteVector RleFrame(std::uint32_t length, unsigned char byte, int windowLog = 20,
                    unsigned char extraDescriptorBits = 0) {
  ByteVector frame = {0x28, 0xB5, 0x2F, 0xFD};
  frame.push_back(static_cast<unsigned char>(0x80 | extraDescriptorBits));
  frame.push_back(static_cast<unsigned char>((windowLog - 10) << 3));
  if ((extraDescriptorBits & 0x03) == 1) frame.push_back(7);  // a dictionary's id
  AppendLe32(frame, length);
  const std::uint32_t header = (length << 3) | (1 << 1) | 1;  // RLE, last block
  frame.push_back(static_cast<unsigned char>(header));
  frame.push_back(static_cast<unsigned char>(header >> 8));
  frame.push_back(static_cast<unsigned char>(header >> 16));
  frame.push_back(byte);
  return frame;
}

ByteVector FrameBlock(std::uint64_t oldOffset, std::uint32_t oldLength, std::uint32_t newLength,
                      const ByteVector& frame, std::optional<std::uint32_t> frameLength = {}) {
  ByteVector out;
  AppendLe32(out, package2::kFrameMarker);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(oldOffset >> (8 * i)));
  AppendLe32(out, oldLength);
  AppendLe32(out, newLength);
  AppendLe32(out, frameLength.value_or(static_cast<std::uint32_t>(frame.size())));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

class Package2FrameTest : public ApplierTest {
 protected:
  void SetUp() override {
    ApplierTest::SetUp();
    PutGameFile("a.dat", kOld);
  }

  // The fixture's script and frame: COPY 0..4, the frame, COPY 10..14.
  static DeltaScript Commands() {
    DeltaScript script;
    script.commands = {{DeltaOp::kCopy, 0, 4}, {DeltaOp::kCopy, 10, 4}};
    return script;
  }
  static DeltaPlacedFrame Frame() {
    const ByteVector old = Span(kOld);
    const ByteVector piece = Span(kPiece);
    DeltaPlacedFrame placed;
    placed.before = 1;
    placed.frame = {kPrefixOffset, kPrefixLength, kPieceLength};
    placed.bytes = package::MakeReferenceFrame(
        std::span<const unsigned char>(old).subspan(kPrefixOffset, kPrefixLength), piece, 19);
    return placed;
  }
  ByteVector Package(const ByteVector& blocks, std::uint64_t newSize = kNew.size()) const {
    return Package2Writer(kVersion)
        .DeltaRaw("a.dat", kOld.size(), HashBytes(Span(kOld)), newSize, HashBytes(Span(kNew)),
                  blocks)
        .Build();
  }
};

TEST_F(Package2FrameTest, AFrameAmongCommandBlocksMakesItsBytesFromTheInstalledRange) {
  const std::vector<DeltaPlacedFrame> frames = {Frame()};
  const ByteVector blocks = DeltaBlockBytes(Commands(), package2::kMaxBlockStream, frames);
  // The frame is the middle one of three blocks, and no larger than its
  // output.
  ASSERT_LE(frames[0].bytes.size(), kPieceLength);
  const ByteVector package = Package(blocks);

  PutPackage(package);
  const Package2Inspection inspection = InspectPackage2((Packages() / kName).string(), kName);
  ASSERT_FALSE(inspection.error);
  ASSERT_EQ(inspection.sections.size(), 1u);
  EXPECT_EQ(inspection.sections[0].copied, 8u);
  EXPECT_EQ(inspection.sections[0].framed, kPieceLength);

  ASSERT_TRUE(ApplyPackage(package));
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(GameFile("a.dat"), kNew);

  // The interpreter's expansion in memory, as the writer checks it.
  std::string made;
  EXPECT_EQ(package::ExpandDelta(
                Commands(), Span(kOld),
                [&](std::span<const unsigned char> bytes) {
                  made.append(bytes.begin(), bytes.end());
                  return true;
                },
                frames),
            package::DeltaExpandResult::kDone);
  EXPECT_EQ(made, kNew);
}

TEST_F(Package2FrameTest, BrokenFramesAreRefusedWithNothingTouched) {
  const ByteVector good = Frame().bytes;
  // COPY 0..4, then a frame block, then COPY 10..14 (a seek of 6 from
  // where the first copy ended) and the end.
  const auto around = [](const ByteVector& frameBlock) {
    ByteVector out;
    const auto copy = [&](unsigned char seek) {
      AppendLe32(out, 1);
      AppendLe32(out, 0);
      AppendLe32(out, 0);
      AppendLe32(out, 3);
      out.insert(out.end(), {1, seek, 4});
    };
    copy(0);
    out.insert(out.end(), frameBlock.begin(), frameBlock.end());
    copy(static_cast<unsigned char>(package2::Zigzag(6)));
    AppendLe32(out, 0);
    return out;
  };
  // The piece's length of 'H' by a hand-made frame of 14 bytes (15 with a
  // dictionary id).
  const auto rle = [](int windowLog = 20, unsigned char bits = 0) {
    return RleFrame(kPieceLength, 'H', windowLog, bits);
  };
  ByteVector twoFrames = good;
  twoFrames.insert(twoFrames.end(), good.begin(), good.end());
  ByteVector skippable = {0x50, 0x2A, 0x4D, 0x18};
  AppendLe32(skippable, 8);
  skippable.resize(skippable.size() + 8, 0);
  ByteVector corrupt = good;
  corrupt.back() ^= 0xFF;

  const std::string invalid = std::string(kName) + "含有不合法的数据节!";
  struct Case {
    const char* label;
    ByteVector blocks;
    std::string text;
  } cases[] = {
      {"prefix beyond the old file",
       around(FrameBlock(kPrefixOffset + 1, kPrefixLength, kPieceLength, good)), invalid},
      {"prefix wraps around", around(FrameBlock(~std::uint64_t{0}, 2, kPieceLength, good)),
       invalid},
      {"prefix above its bound",
       around(FrameBlock(0, package2::kMaxFramePrefix + 1, kPieceLength, good)), invalid},
      {"new length 0", around(FrameBlock(kPrefixOffset, kPrefixLength, 0, good)), invalid},
      {"new length beyond the new size",
       around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength + 1, good)), invalid},
      {"frame length 0", around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, {}, 0u)),
       invalid},
      {"frame longer than its output",
       around(
           FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, ByteVector(kPieceLength + 1, 0))),
       invalid},
      {"frame that decodes to another length",
       around(
           FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, RleFrame(kPieceLength - 1, 'H'))),
       invalid},
      {"window above 2^26", around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, rle(27))),
       invalid},
      {"reserved bit set",
       around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, rle(20, 0x08))), invalid},
      {"a dictionary named",
       around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, rle(20, 0x01))), invalid},
      {"two frames in one block",
       around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, twoFrames)), invalid},
      {"a skippable frame",
       around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, skippable)), invalid},
      {"no zstd frame",
       around(
           FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, ByteVector(kPieceLength, 'x'))),
       invalid},
      {"a frame that does not decode",
       around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, corrupt)), invalid},
      {"block cut short",
       [&] {
         ByteVector blocks = FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, good);
         blocks.resize(10);
         return blocks;
       }(),
       invalid},
      // A frame that decodes, to other bytes than the new content: the
      // new hash refuses it as for commands.
      {"a frame of other bytes",
       around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, rle())),
       "文件[" + ShownTarget("a.dat") + "]不是更新前的版本!\n请先修复游戏文件。"},
  };
  // The good frame in the same blocks is taken, so that each case breaks
  // one thing only.
  ASSERT_TRUE(
      ApplyPackage(Package(around(FrameBlock(kPrefixOffset, kPrefixLength, kPieceLength, good)))));
  EXPECT_EQ(GameFile("a.dat"), kNew);
  PutGameFile("a.dat", kOld);
  ClearMessages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TreeSnapshot before = Snapshot(Game());
    EXPECT_FALSE(ApplyPackage(Package(c.blocks)));
    EXPECT_EQ(Messages(), ErrorBoxes({c.text}));
    EXPECT_EQ(Snapshot(Game()), before);
    ClearMessages();
  }
}

// Runs of consecutive frames between command blocks, as a program's new
// form has them: COPY 0..4, four frames, COPY 10..14, two frames, COPY
// 20..24, one frame at the end. Each frame is 40 bytes made against its own
// range of the old bytes.
struct FrameRuns {
  DeltaScript script;
  std::vector<DeltaPlacedFrame> frames;
  std::string content;
};

FrameRuns MakeFrameRuns() {
  const ByteVector old = Span(kOld);
  FrameRuns runs;
  runs.script.commands = {{DeltaOp::kCopy, 0, 4}, {DeltaOp::kCopy, 10, 4}, {DeltaOp::kCopy, 20, 4}};
  const std::size_t before[] = {1, 1, 1, 1, 2, 2, 3};
  std::size_t command = 0;
  for (std::size_t i = 0; i < std::size(before); ++i) {
    for (; command < before[i]; ++command) {
      const package::DeltaCommand& copy = runs.script.commands[command];
      runs.content += kOld.substr(copy.oldOffset, copy.length);
    }
    const std::uint64_t offset = 2 * i;
    const std::uint32_t length = 10 + static_cast<std::uint32_t>(i);
    std::string piece;
    while (piece.size() < kPieceLength) piece += kOld.substr(offset, length) + char('a' + i);
    piece.resize(kPieceLength);
    DeltaPlacedFrame placed;
    placed.before = before[i];
    placed.frame = {offset, length, kPieceLength};
    placed.bytes = package::MakeReferenceFrame(
        std::span<const unsigned char>(old).subspan(offset, length), Span(piece), 19);
    runs.frames.push_back(std::move(placed));
    runs.content += piece;
  }
  for (; command < runs.script.commands.size(); ++command) {
    const package::DeltaCommand& copy = runs.script.commands[command];
    runs.content += kOld.substr(copy.oldOffset, copy.length);
  }
  return runs;
}

// The package of one DLTA section of a.dat made of runs.
ByteVector FrameRunsPackage(const FrameRuns& runs) {
  const ByteVector blocks = DeltaBlockBytes(runs.script, package2::kMaxBlockStream, runs.frames);
  return Package2Writer(kVersion)
      .DeltaRaw("a.dat", kOld.size(), HashBytes(Span(kOld)), runs.content.size(),
                HashBytes(Span(runs.content)), blocks)
      .Build();
}

TEST_F(Package2FrameTest, RunsOfFramesMakeTheSameBytesOnOneThreadAndOnMany) {
  const FrameRuns runs = MakeFrameRuns();
  const ByteVector package = FrameRunsPackage(runs);
  const ByteVector old = Span(kOld);
  for (const unsigned threads : {1u, 2u, 4u, 0u}) {
    SCOPED_TRACE(threads);
    // The applier, whose old file is read in windows: each frame's prefix
    // is read out of them before its thread starts.
    PutGameFile("a.dat", kOld);
    PutPackage(package);
    CPatchPackage applying(Target(), Sink(), ApplyOptions(PublisherKeys(), threads, {}));
    ASSERT_TRUE(applying.Apply());
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(GameFile("a.dat"), runs.content);

    // The interpreter on an old content in memory, whose frames read
    // their prefixes in place from their threads.
    package::DeltaOldBytes inMemory(old);
    std::string made;
    const package::DeltaSink sink = [&](std::span<const unsigned char> bytes) {
      made.append(bytes.begin(), bytes.end());
      return true;
    };
    package::DeltaInterpreter interpreter(inMemory, sink, old.size(), runs.content.size(),
                                          threads == 0 ? 8 : threads);
    std::size_t next = 0;
    for (std::size_t i = 0; i <= runs.script.commands.size(); ++i) {
      for (; next < runs.frames.size() && runs.frames[next].before == i; ++next) {
        std::vector<unsigned char> bytes = runs.frames[next].bytes;
        ASSERT_EQ(interpreter.RunFrame(runs.frames[next].frame, std::move(bytes)),
                  package::DeltaExpandResult::kDone);
      }
      if (i < runs.script.commands.size()) {
        ASSERT_EQ(interpreter.Run(runs.script.commands[i]), package::DeltaExpandResult::kDone);
      }
    }
    EXPECT_EQ(interpreter.Finish(), package::DeltaExpandResult::kDone);
    EXPECT_TRUE(interpreter.Complete());
    EXPECT_EQ(made, runs.content);
  }
}

TEST_F(Package2FrameTest, ABadFrameAmongOthersIsRefusedWithNothingPlaced) {
  // The third of the first run, the last of the second and the very last
  // frame do not decode; the frames around them do, and are decoded
  // beside them.
  for (const std::size_t bad : {std::size_t{2}, std::size_t{5}, std::size_t{6}}) {
    FrameRuns runs = MakeFrameRuns();
    runs.frames[bad].bytes.back() ^= 0xFF;
    const ByteVector package = FrameRunsPackage(runs);
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << "frame " << bad << ", threads " << threads);
      PutPackage(package);
      const TreeSnapshot before = Snapshot(Game());
      CPatchPackage applying(Target(), Sink(), ApplyOptions(PublisherKeys(), threads, {}));
      EXPECT_FALSE(applying.Apply());
      EXPECT_EQ(Messages(), ErrorBoxes({std::string(kName) + "含有不合法的数据节!"}));
      EXPECT_EQ(Snapshot(Game()), before);
      ClearMessages();
    }
  }
}

TEST_F(Package2FrameTest, ThePublisherKeepsAFrameOnlyWhereItIsSmaller) {
  // Random old bytes; the new ones are its 40-byte pieces in another order,
  // given as one literal run (which no compressor shrinks) and as exact
  // copies (which a frame cannot beat).
  std::mt19937 random(7);
  ByteVector oldBytes(1 << 20);
  for (unsigned char& byte : oldBytes) byte = static_cast<unsigned char>(random());
  ByteVector newBytes;
  DeltaScript copies;
  for (std::size_t i = 0; i < oldBytes.size() / 40; ++i) {
    const std::size_t from = (i * 7919) % (oldBytes.size() / 40) * 40;
    newBytes.insert(newBytes.end(), oldBytes.begin() + static_cast<std::ptrdiff_t>(from),
                    oldBytes.begin() + static_cast<std::ptrdiff_t>(from + 40));
  }
  package::ReferenceFrameOptions options;
  options.piece = 1 << 18;
  const std::optional<package::FramedScript> literal =
      package::WithReferenceFrames(oldBytes, newBytes, LiteralScript(newBytes), options);
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->frames.size(), 4u);
  EXPECT_TRUE(literal->script.commands.empty());
  DeltaScript whole;
  whole.commands = {{DeltaOp::kCopy, 0, oldBytes.size()}};
  EXPECT_FALSE(package::WithReferenceFrames(oldBytes, oldBytes, whole, options).has_value());

  // Through the writer's own check and the applier.
  const ByteVector section = DeltaSectionBytes("a.bin", oldBytes, newBytes, LiteralScript(newBytes),
                                               package2::kMaxBlockStream, options);
  EXPECT_LT(section.size(), newBytes.size() / 2);
  PutGameFile("a.bin", AsText(oldBytes));
  ASSERT_TRUE(ApplyPackage(Package2Writer(kVersion).Section(section).Build()));
  EXPECT_EQ(GameFile("a.bin"), AsText(newBytes));

  // Copied and added bytes first, over a piece and a half, then the
  // literal run: the commands cut at the pieces' borders stay where no
  // frame is kept, their add bytes with them, and still rebuild the file.
  ByteVector mixedBytes(oldBytes.begin(), oldBytes.begin() + (3 << 17));
  mixedBytes[(3 << 17) - 5] ^= 0x5a;
  mixedBytes.insert(mixedBytes.end(), newBytes.begin(), newBytes.end());
  DeltaScript mixed;
  mixed.commands = {{DeltaOp::kCopy, 0, 300000},
                    {DeltaOp::kAdd, 300000, (3 << 17) - 300000},
                    {DeltaOp::kLiteral, 0, newBytes.size()}};
  for (std::size_t i = 300000; i < (3 << 17); ++i) {
    mixed.addBytes.push_back(static_cast<unsigned char>(mixedBytes[i] - oldBytes[i]));
  }
  mixed.literalBytes = newBytes;
  const std::optional<package::FramedScript> framed =
      package::WithReferenceFrames(oldBytes, mixedBytes, mixed, options);
  ASSERT_TRUE(framed.has_value());
  EXPECT_FALSE(framed->script.commands.empty());
  EXPECT_GE(framed->frames.size(), 4u);
  EXPECT_LT(framed->frames.size(), (mixedBytes.size() + options.piece - 1) / options.piece);
  const ByteVector mixedSection =
      DeltaSectionBytes("b.bin", oldBytes, mixedBytes, mixed, package2::kMaxBlockStream, options);
  PutGameFile("b.bin", AsText(oldBytes));
  ASSERT_TRUE(ApplyPackage(Package2Writer(kVersion).Section(mixedSection).Build()));
  EXPECT_EQ(GameFile("b.bin"), AsText(mixedBytes));
}

}  // namespace
}  // namespace velmora::test
