// The package writer's bytes, and packages that round-trip through the
// reader in every compression.
#include <bzlib.h>

#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "patch/package_inspect.h"
#include "patch/format1/reader.h"
#include "patch_test_support.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;

TEST(PackageWriterTest, BodyLayoutIsByteExact) {
  const ByteVector body = PackageWriter(PackedVersion::FromParts(1, 2, 3))
                              .Modify("m/f", 0x01020304, {{-2, Bytes("xy")}})
                              .Add("a", Bytes("Z"))
                              .Body();
  // Numbers are little-endian, and so are the tags, which is why MODI reads IDOM. The name length
  // counts the closing zero: "m/f" gives 4. The MODI data length 0x0A is one chunk: 4 bytes for
  // the -2, 4 for its length and 2 for "xy". The s suffix keeps the zero bytes, at which a plain C
  // string would end.
  const std::string expected =
      "IDOM"s + "\x04\x03\x02\x01"s + "\x04\0\0\0"s + "m/f\0"s + "\x0A\0\0\0"s +  // MODI
      "\xFE\xFF\xFF\xFF"s + "\x02\0\0\0"s + "xy"s +                               // chunk
      "FDDA"s + "\0\0\0\0"s + "\x02\0\0\0"s + "a\0"s + "\x01\0\0\0"s + "Z"s +     // ADDF
      "\0\0\0\0"s;                                                                // end
  EXPECT_EQ(AsText(body), expected);
}

TEST(PackageWriterTest, HeaderLayoutIsByteExact) {
  struct Case {
    PackageWriter writer;
    // Magic, version and uncompressed size, 4 bytes each. Version 1.2.3 is the number 0x01020003,
    // with the last part in the low 16 bits, so it is stored as 03 00 02 01. A writer without
    // sections still has a size of 4, for the terminating tag alone.
    std::string header;
  } cases[] = {
      {PackageWriter(PackedVersion::FromParts(1, 2, 3)),
       "ZBLV"s + "\x03\0\x02\x01"s + "\x04\0\0\0"s},
      {std::move(PackageWriter(PackedVersion::FromParts(1, 2, 3)).Lzo1x()),
       "DULV"s + "\x03\0\x02\x01"s + "\x04\0\0\0"s},
      {std::move(PackageWriter(PackedVersion(0xFFFFFFFF))
                     .MagicField(0x11223344)
                     .UncompressedSizeField(7)),
       "\x44\x33\x22\x11"s + "\xFF\xFF\xFF\xFF"s + "\x07\0\0\0"s},
  };
  for (const Case& c : cases) {
    // Only the 12 header bytes are compared; what follows depends on the compressor.
    EXPECT_EQ(AsText(c.writer.Build()).substr(0, 12), c.header);
  }
  // The given bytes stand in the file as they are, in place of a compressed stream, while the size
  // field still tells the length of the real body, 4. The bytes for after the stream come last.
  EXPECT_EQ(AsText(PackageWriter(PackedVersion(1))
                       .CompressedBody(Bytes("raw"))
                       .AfterStream(Bytes("!"))
                       .Build()),
            "ZBLV"s + "\x01\0\0\0"s + "\x04\0\0\0"s + "raw!");
}

TEST(PackageWriterTest, EveryCompressionRoundTrips) {
  ScratchFolder folder;
  struct Case {
    const char* label;
    PackageWriter writer;
    package::Compression compression;
  };
  const auto sections = [](PackageWriter writer) {
    ByteVector big(70000);
    // The pattern repeats every 251 bytes, so the compressors find long matches in it.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
    writer.Add("data/big.bin", big).Modify("data/m.dat", 100, {{10, Bytes("abc")}});
    return writer;
  };
  // 65535 is the largest last part that fits its 16 bits.
  const PackedVersion version = PackedVersion::FromParts(2, 10, 65535);
  Case cases[] = {
      {"bzip2 block 1", sections(std::move(PackageWriter(version).Bzip2(1))),
       package::Compression::kBzip2},
      {"bzip2 block 9", sections(PackageWriter(version)), package::Compression::kBzip2},
      {"LZO1X-1", sections(std::move(PackageWriter(version).Lzo1x(LzoMethod::kFast))),
       package::Compression::kLzo1x},
      {"LZO1X-999", sections(std::move(PackageWriter(version).Lzo1x(LzoMethod::kBest))),
       package::Compression::kLzo1x},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = (folder.Path() / "p.vlmr").string();
    ASSERT_TRUE(c.writer.WriteFile(path));
    PackageBody body;
    // With no publisher keys given, an unsigned package loads.
    ASSERT_EQ(
        LoadPackage(path, "p.vlmr", version, &body, ApplyOptions(PublisherKeys(), 0, {}), nullptr),
        std::nullopt);
    EXPECT_EQ(body.header.compression, c.compression);
    EXPECT_EQ(body.header.version, version);
    const ByteVector expected = c.writer.Body();
    // The sizes must agree first, since std::equal below reads as many bytes from the loaded body
    // as the expected one has.
    ASSERT_EQ(body.size, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), body.bytes.get()));
  }
}

TEST(PackageWriterTest, LzoStreamEndsWithTheEndOfStreamMarker) {
  for (LzoMethod method : {LzoMethod::kFast, LzoMethod::kBest}) {
    const ByteVector stream = CompressLzo1x(Bytes("some body bytes, some body bytes"), method);
    // Taking the last three bytes of a shorter stream would step before its start.
    ASSERT_GE(stream.size(), 3u);
    EXPECT_EQ(AsText(ByteVector(stream.end() - 3, stream.end())), "\x11\0\0"s);
  }
}

// The progress hook changes nothing in the stream; it climbs to the body's
// length. The bzip2 stream of several blocks, handed over in pieces, is the
// one-call compressor's, byte for byte.
TEST(PackageWriterTest, CompressionProgressClimbsToTheLengthAndChangesNoByte) {
  ByteVector data(2500000);
  std::uint32_t state = 1;
  for (std::uint8_t& byte : data) {
    // A fixed start value gives the same data on every run. The letter comes from the top byte, as
    // the low bits of such a generator repeat quickly: the first state is 1103527590, its top byte
    // 65, and 65 % 8 = 1 gives 'b'.
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>('a' + (state >> 24) % 8);
  }
  // bzip2 may need 1% more than the input plus 600 bytes; the extra byte makes up for the rounded
  // division. Here that is 2500000 + 25000 + 601 = 2525601.
  ByteVector oneCall(data.size() + data.size() / 100 + 601);
  // Holds the room in the buffer before the call and the length of the stream after it.
  auto oneCallLength = static_cast<unsigned int>(oneCall.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(oneCall.data()), &oneCallLength,
                                     reinterpret_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 1, 0, 0),
            BZ_OK);
  oneCall.resize(oneCallLength);

  struct Case {
    const char* label;
    std::function<ByteVector(const CompressProgress&)> compress;
  } cases[] = {{"bzip2", [&](const CompressProgress& p) { return CompressBzip2(data, 1, p); }},
               {"lzo1x best", [&](const CompressProgress& p) {
                  return CompressLzo1x(std::span(data).first(300000), LzoMethod::kBest, p);
                }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const ByteVector withHook = c.compress(
        [&calls](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    // An empty function means no hook, and the compressors have to accept it.
    EXPECT_EQ(withHook, c.compress({}));
    ASSERT_FALSE(calls.empty());
    EXPECT_GT(calls.size(), 1u);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
    // LZO1X need not report its full length at the end; only bzip2 is held to that below.
    EXPECT_LE(calls.back().first, calls.back().second);
    if (std::string(c.label) == "bzip2") {
      EXPECT_EQ(calls.back(),
                std::make_pair(std::uint64_t{data.size()}, std::uint64_t{data.size()}));
      // Equal only because both sides use block size 1.
      EXPECT_EQ(withHook, oneCall);
    }
  }
}

TEST(PackageWriterTest, RejectsABzip2BlockSizeOutOfRange) {
  // The values just outside bzip2's range of 1 to 9, and a negative one. The setter itself throws,
  // before anything is built.
  for (int size : {0, 10, -1}) {
    EXPECT_THROW(PackageWriter(PackedVersion(1)).Bzip2(size), std::invalid_argument);
  }
}

}  // namespace
}  // namespace velmora::test
