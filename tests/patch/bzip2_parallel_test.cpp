// The parallel bzip2 decoder against the one-call decoder: for each case
// both run on the same bytes and capacity and must agree in status, length
// and bytes.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "patch/bzip2_parallel.h"
#include "patch/decompress.h"
#include "support/magic_map_bytes.h"

namespace velmora {
namespace {

using Bytes = std::vector<unsigned char>;

// Level is bzip2's block size in units of 100000 bytes, so it sets how many blocks the tests get:
// 350000 random bytes at level 1 make 4.
Bytes Compress(const Bytes& data, int level) {
  // Incompressible input grows a little, so the buffer has 1% and 1024 bytes to spare: 350000
  // bytes get 354524, and empty input still gets 1024.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
  Bytes out(length);
  // An empty vector may return a null data(), and bzlib rejects a null source even when the length
  // is 0, so empty input points at this byte instead.
  static char nothing = 0;
  char* source =
      data.empty() ? &nothing : reinterpret_cast<char*>(const_cast<unsigned char*>(data.data()));
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, source,
                                     static_cast<unsigned int>(data.size()), level, 0, 0),
            BZ_OK);
  // The call takes length as the room in out and leaves the compressed size in it; the unused tail
  // must go, because the tests count offsets back from the end of the stream.
  out.resize(length);
  return out;
}

// xorshift, the same bytes on every machine.
Bytes RandomBytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  // The state must not be zero, since xorshift would then stay at zero; the added 1 keeps it
  // nonzero for seed 0 as well.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    b = static_cast<unsigned char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return out;
}

// Compressible text from a fixed generator, the same on every run. No word holds four equal bytes
// in a row, so bzip2's first run-length step leaves the size alone and the block count follows
// from n.
Bytes Text(std::size_t n) {
  static const char* const kWords[] = {"sword ",  "shield ", "potion ", "dragon ", "gold\n",
                                       "castle ", "7 ",      "quest ",  "npc_",    "map\n"};
  Bytes out;
  std::uint64_t x = 1;
  while (out.size() < n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The choice uses bits from 33 up, because the low bits of such a generator repeat after short
    // periods.
    const char* word = kWords[(x >> 33) % 10];
    out.insert(out.end(), word, word + std::strlen(word));
  }
  // The loop stops at or just past n, so this cuts the last word to the exact size.
  out.resize(n);
  return out;
}

// The byte value changes every 70000 bytes and goes 0, 1, 2, 0. Runs shrink before a block is
// filled, 255 equal bytes to 5, so 3000000 bytes take about 59000 and fit one level 1 block that
// expands thirtyfold.
Bytes Runs(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((i / 70000) % 3);
  return out;
}

// Bit offsets of the block magic 0x314159265359 in a stream.
std::vector<std::uint64_t> BlockStarts(const Bytes& stream) {
  std::vector<std::uint64_t> starts;
  // The first 32 bits are the header, "BZh" and the level digit. Blocks follow each other without
  // padding, so a start can fall on any bit and the search moves bit by bit. It also finds a magic
  // that merely occurs inside a block.
  for (std::uint64_t bit = 32; bit + 48 <= stream.size() * 8; ++bit) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 48; ++i) {
      const std::uint64_t at = bit + i;
      // Bits count from the top of each byte: bit 37 is in byte 4, shifted down by 7 - 5 = 2.
      value = (value << 1) | ((stream[at / 8] >> (7 - at % 8)) & 1u);
    }
    if (value == 0x314159265359ull) starts.push_back(bit);
  }
  return starts;
}

// Takes the same bit numbers as BlockStarts returns: bit 10 is mask 0x20 in byte 1.
void FlipBit(Bytes& stream, std::uint64_t bit) {
  stream[bit / 8] = static_cast<unsigned char>(stream[bit / 8] ^ (0x80u >> (bit % 8)));
}

// What one decoder run left behind. bytes is emptied unless the status is kOk, so partial output
// of a failed run is not compared, while produced is compared in either case.
struct Outcome {
  DecompressStatus status;
  std::size_t produced;
  Bytes bytes;
};

Outcome OneCall(const Bytes& stream, std::size_t capacity) {
  // The extra byte gives the buffer a real address when capacity is 0, as with the empty input;
  // the decoder is still told the plain capacity.
  Outcome o{DecompressStatus::kFailed, 0, Bytes(capacity + 1)};
  o.status = DecompressBzip2(stream.data(), stream.size(), o.bytes.data(), capacity, &o.produced);
  o.bytes.resize(o.status == DecompressStatus::kOk ? o.produced : 0);
  return o;
}

// reports: how often progress was reported; the one-call decoder reports
// once, at the end, so more means the blocks were decoded in parallel.
Outcome Parallel(const Bytes& stream, std::size_t capacity, unsigned threads,
                 const std::vector<std::uint64_t>& falseStarts = {}, int* reports = nullptr) {
  Outcome o{DecompressStatus::kFailed, 0, Bytes(capacity + 1)};
  DecodeOptions options;
  options.threads = threads;
  // The counter is a plain int, so this relies on progress calls never overlapping.
  if (reports != nullptr)
    options.progress = [reports](std::uint64_t, std::uint64_t) { ++*reports; };
  o.status = DecompressBzip2WithFalseStarts(stream.data(), stream.size(), o.bytes.data(), capacity,
                                            &o.produced, options, falseStarts);
  o.bytes.resize(o.status == DecompressStatus::kOk ? o.produced : 0);
  return o;
}

// Decodes once with the one-call decoder and holds 2, 4 and 16 threads to that outcome. It doesn't
// ask for success, so broken streams and short buffers go through the same check.
void ExpectSame(const Bytes& stream, std::size_t capacity,
                const std::vector<std::uint64_t>& falseStarts = {}) {
  const Outcome reference = OneCall(stream, capacity);
  for (unsigned threads : {2u, 4u, 16u}) {
    const Outcome parallel = Parallel(stream, capacity, threads, falseStarts);
    EXPECT_EQ(parallel.status, reference.status) << threads << " threads";
    EXPECT_EQ(parallel.produced, reference.produced) << threads << " threads";
    EXPECT_TRUE(parallel.bytes == reference.bytes) << threads << " threads";
  }
}

struct Case {
  const char* name;
  Bytes data;
  int level;
};

std::vector<Case> Inputs() {
  return {
      {"random, level 1, 4 blocks", RandomBytes(350000, 1), 1},
      {"random, level 9, one block", RandomBytes(200000, 2), 9},
      {"text, level 2, many blocks", Text(1500000), 2},
      {"long runs, level 1", Runs(3000000), 1},
      {"single byte", Bytes{42}, 5},
      {"empty", Bytes{}, 9},
  };
}

TEST(Bzip2Parallel, ValidStreamsDecodeAsTheOneCallDecoder) {
  for (const Case& c : Inputs()) {
    SCOPED_TRACE(c.name);
    const Bytes stream = Compress(c.data, c.level);
    // Exact size plus the applier's slack, exactly the size, one byte short.
    for (std::size_t capacity : {c.data.size() + 600, c.data.size(), c.data.size() + 1}) {
      ExpectSame(stream, capacity);
    }
    // Empty data is left out because 0 - 1 would wrap to the largest size. A single byte is tried
    // with capacity 0.
    if (!c.data.empty()) ExpectSame(stream, c.data.size() - 1);
    int reports = 0;
    const Outcome parallel = Parallel(stream, c.data.size() + 600, 4, {}, &reports);
    EXPECT_EQ(parallel.status, DecompressStatus::kOk);
    EXPECT_TRUE(parallel.bytes == c.data);
    // One report per block when decoded in parallel; one when not.
    EXPECT_EQ(reports, std::max<int>(1, static_cast<int>(BlockStarts(stream).size())));
  }
}

TEST(Bzip2Parallel, BrokenStreamsFailAsTheOneCallDecoder) {
  const Bytes data = Text(1200000);
  const Bytes stream = Compress(data, 1);
  const std::vector<std::uint64_t> starts = BlockStarts(stream);
  ASSERT_GE(starts.size(), 4u);
  const std::size_t capacity = data.size() + 600;

  struct Broken {
    const char* name;
    Bytes stream;
  };
  std::vector<Broken> cases;
  // Each case changes its own copy of the good stream, so damage does not add up from one case to
  // the next.
  auto with = [&](const char* name, auto change) {
    Bytes s = stream;
    change(s);
    cases.push_back({name, std::move(s)});
  };
  // The end magic, stream CRC and padding take at most 87 bits, so cutting 40 bytes reaches into
  // the last block.
  with("truncated in the last block", [](Bytes& s) { s.resize(s.size() - 40); });
  with("truncated in the stream CRC", [](Bytes& s) { s.resize(s.size() - 2); });
  with("truncated in the second block", [&](Bytes& s) { s.resize(starts[1] / 8 + 1000); });
  // The block's own CRC follows its 48-bit magic, so this flips bit 5 of that CRC and leaves the
  // data intact.
  with("bad CRC of the second block", [&](Bytes& s) { FlipBit(s, starts[1] + 48 + 5); });
  with("bad data in the third block", [&](Bytes& s) { FlipBit(s, starts[2] + 3000); });
  with("bad block magic", [&](Bytes& s) { FlipBit(s, starts[2] + 7); });
  // The stream CRC is the last 32 bits before at most 7 bits of padding, so the 12th bit from the
  // end is in it whatever the padding.
  with("bad stream CRC", [](Bytes& s) { FlipBit(s, s.size() * 8 - 12); });
  // The 48-bit end magic lies before the CRC; with 0 to 7 bits of padding the 60th bit from the
  // end always falls inside it.
  with("bad end-of-stream magic", [](Bytes& s) { FlipBit(s, s.size() * 8 - 60); });
  with("bad level digit", [](Bytes& s) { s[3] = '0'; });
  with("smaller level digit than the blocks need", [](Bytes& s) { s[3] = '1'; });
  with("not bzip2", [](Bytes& s) { s[0] = 'C'; });
  with("garbage after the stream", [](Bytes& s) {
    const Bytes junk = RandomBytes(5000, 9);
    s.insert(s.end(), junk.begin(), junk.end());
  });
  with("a second stream after the first",
       [&](Bytes& s) { s.insert(s.end(), stream.begin(), stream.end()); });
  with("a block repeated", [&](Bytes& s) {
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(starts[2] / 8),
             s.begin() + static_cast<std::ptrdiff_t>(starts[1] / 8),
             s.begin() + static_cast<std::ptrdiff_t>(starts[2] / 8));
  });
  cases.push_back({"only the header", Bytes{'B', 'Z', 'h', '9'}});
  // 600000 bytes in which every sixth begins a candidate block with nothing decodable behind it.
  with("nothing but block magics after the header", [](Bytes& s) {
    s.resize(4);
    for (int i = 0; i < 100000; ++i) s.insert(s.end(), {0x31, 0x41, 0x59, 0x26, 0x53, 0x59});
  });
  with("block magics as garbage after the stream", [](Bytes& s) {
    for (int i = 0; i < 100000; ++i) s.insert(s.end(), {0x31, 0x41, 0x59, 0x26, 0x53, 0x59});
  });
  cases.push_back({"garbage", RandomBytes(300000, 5)});
  for (const Broken& b : cases) {
    SCOPED_TRACE(b.name);
    ExpectSame(b.stream, capacity);
  }
}

TEST(Bzip2Parallel, FalseStartsDoNotChangeTheResult) {
  const Bytes data = Text(1500000);
  const Bytes stream = Compress(data, 1);
  const std::vector<std::uint64_t> starts = BlockStarts(stream);
  ASSERT_GE(starts.size(), 4u);
  const std::size_t capacity = data.size() + 600;
  // Inside a block, just after a real start, just before one, and many.
  ExpectSame(stream, capacity, {starts[1] + 4000});
  // One bit off a real start on either side, where a candidate is most easily confused with the
  // real one.
  ExpectSame(stream, capacity, {starts[1] + 1, starts[2] - 1});
  // 80 bits are the magic and the block CRC, so this candidate begins right behind the block's
  // header fields.
  ExpectSame(stream, capacity, {starts[0] + 80});
  std::vector<std::uint64_t> many;
  // The step is odd, so the candidates fall on all eight bit positions within a byte: 100, 10073,
  // 20046 and so on.
  for (std::uint64_t bit = 100; bit < stream.size() * 8; bit += 9973) many.push_back(bit);
  ExpectSame(stream, capacity, many);
  int reports = 0;
  const Outcome parallel = Parallel(stream, capacity, 4, many, &reports);
  EXPECT_TRUE(parallel.bytes == data);
  // One report per real block shows that the false starts neither add reports nor force the
  // one-call decoder, which would report once.
  EXPECT_EQ(reports, static_cast<int>(starts.size()));
  // And with a broken block among them.
  Bytes broken = stream;
  FlipBit(broken, starts[2] + 2000);
  // One false start lies before the flipped bit and one after it, both within the broken block.
  ExpectSame(broken, capacity, {starts[2] + 1000, starts[3] - 100});
}

// Ordinary data whose every block holds both magics in its symbol map, just
// after the block's start: the walk takes every block from the workers.
TEST(Bzip2Parallel, FalseStartsInEverySymbolMapStayParallel) {
  const std::vector<unsigned char> values = test::MagicMapBytes();
  ASSERT_EQ(values.size(), 97u);
  Bytes data = RandomBytes(350000, 7);
  // Folds the random bytes onto the 97 values. Each value comes from two or three of the 256
  // bytes, so a block of about 100000 bytes holds them all and its symbol map lists exactly this
  // set.
  for (auto& b : data) b = values[b % values.size()];
  const Bytes stream = Compress(data, 1);
  // A false block start in every block, beside the real one.
  const std::size_t blocks = BlockStarts(stream).size() / 2;
  ASSERT_GE(blocks, 4u);
  ExpectSame(stream, data.size() + 600);
  int reports = 0;
  const Outcome parallel = Parallel(stream, data.size() + 600, 4, {}, &reports);
  EXPECT_TRUE(parallel.bytes == data);
  EXPECT_EQ(reports, static_cast<int>(blocks));
}

// Failures that the walk establishes (the one-call decoder, reading the same
// blocks, fails at the same place) are reported without decoding the body
// again: every progress report is then the walk's own, at a block start.
TEST(Bzip2Parallel, EstablishedFailuresAreNotDecodedTwice) {
  const Bytes data = Text(1500000);
  const Bytes stream = Compress(data, 1);
  const std::vector<std::uint64_t> starts = BlockStarts(stream);
  ASSERT_GE(starts.size(), 8u);
  struct Broken {
    const char* name;
    Bytes stream;
    std::size_t capacity;
  };
  std::vector<Broken> cases;
  cases.push_back({"a broken block late", stream, data.size() + 600});
  // The damage is in the last block but one, so nearly the whole body has been decoded when the
  // failure shows.
  FlipBit(cases.back().stream, starts[starts.size() - 2] + 5000);
  cases.push_back({"another combined CRC", stream, data.size() + 600});
  FlipBit(cases.back().stream, stream.size() * 8 - 12);
  cases.push_back({"cut in the last block", stream, data.size() + 600});
  cases.back().stream.resize(starts.back() / 8 + 100);
  cases.push_back({"a destination of half the output", stream, data.size() / 2});
  for (const Broken& b : cases) {
    SCOPED_TRACE(b.name);
    ExpectSame(b.stream, b.capacity);
    DecodeOptions options;
    options.threads = 4;
    std::vector<std::uint64_t> done;
    options.progress = [&done](std::uint64_t d, std::uint64_t) { done.push_back(d); };
    Bytes out(b.capacity);
    std::size_t produced = 0;
    EXPECT_EQ(DecompressBzip2Parallel(b.stream.data(), b.stream.size(), out.data(), b.capacity,
                                      &produced, options),
              DecompressStatus::kFailed);
    for (const std::uint64_t d : done) {
      // Progress is in bytes and starts are in bits, hence the division. A report from a second
      // pass would fall between block starts and be caught here; a run without reports passes.
      EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [d](std::uint64_t start) {
        return start / 8 == d;
      })) << d;
    }
  }
}

// Where the walk cannot tell (here a block with more false starts than it
// tries), the one-call decoder's pass keeps the progress moving from where
// the walk stood.
TEST(Bzip2Parallel, SecondPassKeepsTheProgressMoving) {
  const Bytes data = Text(1500000);
  const Bytes stream = Compress(data, 1);
  const std::vector<std::uint64_t> starts = BlockStarts(stream);
  ASSERT_GE(starts.size(), 8u);
  std::vector<std::uint64_t> falseStarts;
  const std::uint64_t inside = starts[5];
  // Thirty candidates 97 bits apart, from bit 100 to bit 2913 of the sixth block, so they all
  // crowd into that one block.
  for (std::uint64_t bit = inside + 100; bit < starts[6] && falseStarts.size() < 30; bit += 97) {
    falseStarts.push_back(bit);
  }
  DecodeOptions options;
  options.threads = 4;
  std::vector<std::uint64_t> done;
  options.progress = [&done](std::uint64_t d, std::uint64_t) { done.push_back(d); };
  Bytes out(data.size() + 600);
  std::size_t produced = 0;
  ASSERT_EQ(DecompressBzip2WithFalseStarts(stream.data(), stream.size(), out.data(), out.size(),
                                           &produced, options, falseStarts),
            DecompressStatus::kOk);
  // out is 600 bytes longer than data, so only the first data.size() bytes are compared.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  ASSERT_FALSE(done.empty());
  // Equal neighbours are allowed here, since the second pass takes over from where the walk stood.
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), stream.size());
  // Beyond the walk's last block, before the end.
  EXPECT_TRUE(std::any_of(done.begin(), done.end(), [&](std::uint64_t d) {
    // The walk reports at block starts, so a position past the crowded block that is neither a
    // start nor the end must come from the second pass.
    return d > inside / 8 && d < stream.size() &&
           std::none_of(starts.begin(), starts.end(), [d](std::uint64_t s) { return s / 8 == d; });
  }));
}

TEST(Bzip2Parallel, ReportsProgressUpToTheWhole) {
  const Bytes stream = Compress(Text(1000000), 1);
  DecodeOptions options;
  options.threads = 4;
  std::vector<std::uint64_t> done;
  options.progress = [&](std::uint64_t d, std::uint64_t total) {
    // The total is the compressed size, so progress counts bytes read from the stream and not
    // bytes produced.
    EXPECT_EQ(total, stream.size());
    done.push_back(d);
  };
  Bytes out(1000600);
  std::size_t produced = 0;
  ASSERT_EQ(DecompressBzip2Parallel(stream.data(), stream.size(), out.data(), out.size(), &produced,
                                    options),
            DecompressStatus::kOk);
  // At least three reports rule out the one-call decoder, which would give one and leave the order
  // check below with nothing to compare.
  ASSERT_GE(done.size(), 3u);
  for (std::size_t i = 1; i < done.size(); ++i) EXPECT_LT(done[i - 1], done[i]);
  EXPECT_EQ(done.back(), stream.size());
}

}  // namespace
}  // namespace velmora
