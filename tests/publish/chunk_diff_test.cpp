// Chunk lists made from old and new content: which runs they write, and
// that the applier's own ApplyChunkList, followed by the flush and the
// length change of a MODI section, turns the old file into the new one.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "patch/chunk_diff.h"
#include "patch/package_apply.h"
#include "platform/file.h"
#include "support/scratch_folder.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Applies a chunk list to a file holding oldBytes the way a MODI section
// does and returns the file's content afterwards.
Bytes ApplyToFile(const Bytes& oldBytes, const Bytes& chunks, std::uint32_t finalSize) {
  test::ScratchFolder folder;
  const std::filesystem::path path =
      folder.Write("target.dat", std::string(oldBytes.begin(), oldBytes.end()));
  std::unique_ptr<platform::File> file =
      platform::File::Open(path.string(), platform::File::Mode::kReadWrite);
  EXPECT_NE(file, nullptr);
  if (!file) return {};
  EXPECT_TRUE(ApplyChunkList(*file, chunks.data(), static_cast<std::uint32_t>(chunks.size())));
  EXPECT_TRUE(file->Flush());
  EXPECT_TRUE(file->SetLength(finalSize));
  EXPECT_TRUE(file->Close());
  const std::string text = test::ReadBytes(path);
  return Bytes(text.begin(), text.end());
}

void ExpectRoundTrip(const Bytes& oldBytes, const Bytes& newBytes) {
  const Bytes chunks = MakeChunkList(oldBytes, newBytes);
  EXPECT_EQ(ApplyToFile(oldBytes, chunks, static_cast<std::uint32_t>(newBytes.size())), newBytes);
}

// The properties every span list has: in order, apart by more than the
// merge gap, and starting and ending on a byte that really changes (so no
// unchanged byte is written needlessly at either end).
void ExpectTightSpans(const Bytes& oldBytes, const Bytes& newBytes,
                      const std::vector<ChangedSpan>& spans) {
  auto changed = [&](std::size_t i) {
    return newBytes[i] != (i < oldBytes.size() ? oldBytes[i] : 0);
  };
  std::size_t previousEnd = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const ChangedSpan& s = spans[k];
    ASSERT_GT(s.length, 0u);
    ASSERT_LE(std::size_t{s.offset} + s.length, newBytes.size());
    if (k > 0) {
      EXPECT_GT(s.offset - previousEnd, kChunkMergeGap) << "span " << k;
    }
    EXPECT_TRUE(changed(s.offset)) << "span " << k;
    EXPECT_TRUE(changed(s.offset + s.length - 1)) << "span " << k;
    previousEnd = s.offset + s.length;
  }
}

struct SpanCase {
  const char* what;
  std::string oldText;
  std::string newText;
  std::vector<ChangedSpan> spans;  // expected, as (offset, length) in the new content
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Old content "aaaa..." with one changed byte at 10 and another g unchanged
// bytes after it.
SpanCase TwoChanges(const char* what, std::size_t gap, std::vector<ChangedSpan> spans) {
  std::string changedText = Repeat('a', 40);
  changedText[10] = 'X';
  changedText[11 + gap] = 'Y';
  return {what, Repeat('a', 40), changedText, std::move(spans)};
}

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.what; }

class ChangedSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(ChangedSpans, WritesOnlyWhatChangesAndRebuildsTheNewContent) {
  const SpanCase& c = GetParam();
  const Bytes oldBytes = ToBytes(c.oldText);
  const Bytes newBytes = ToBytes(c.newText);
  const std::vector<ChangedSpan> spans = FindChangedSpans(oldBytes, newBytes);
  ASSERT_EQ(spans.size(), c.spans.size());
  for (std::size_t k = 0; k < spans.size(); ++k) {
    EXPECT_EQ(spans[k].offset, c.spans[k].offset) << "span " << k;
    EXPECT_EQ(spans[k].length, c.spans[k].length) << "span " << k;
  }
  ExpectTightSpans(oldBytes, newBytes, spans);

  std::size_t listSize = 0;
  for (const ChangedSpan& s : c.spans) listSize += 8 + s.length;
  const Bytes chunks = MakeChunkList(oldBytes, newBytes);
  EXPECT_EQ(chunks.size(), listSize);
  EXPECT_EQ(ApplyToFile(oldBytes, chunks, static_cast<std::uint32_t>(newBytes.size())), newBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangedSpans,
    ::testing::Values(
        SpanCase{"identical", "hello world", "hello world", {}}, SpanCase{"both empty", "", "", {}},
        SpanCase{"one byte changed", "hello world", "hellO world", {{4, 1}}},
        SpanCase{"first and last byte", "hello world", "Hello worlD", {{0, 1}, {10, 1}}},
        TwoChanges("7 unchanged bytes between: one chunk", 7, {{10, 9}}),
        TwoChanges("8 unchanged bytes between: one chunk, same size as two", 8, {{10, 10}}),
        TwoChanges("9 unchanged bytes between: two chunks", 9, {{10, 1}, {20, 1}}),
        SpanCase{"new longer: the tail is written", "abcdef", "abcdefGHIJ", {{6, 4}}},
        SpanCase{"a change next to the tail: one chunk", "abcdef", "abcdeFGHIJ", {{5, 5}}},
        SpanCase{"new longer by zero bytes: left to the final size",
                 "abc",
                 std::string("abc\0\0\0\0", 7),
                 {}},
        SpanCase{"zeros inside the tail: skipped as a gap that reads as zeros",
                 "abc",
                 "abcXY" + std::string(20, '\0') + "Z" + std::string(5, '\0'),
                 {{3, 2}, {25, 1}}},
        SpanCase{"new shorter: cut by the final size", "abcdefghij", "abcdef", {}},
        SpanCase{"new shorter with a change", "abcdefghij", "abXdef", {{2, 1}}},
        SpanCase{"new empty", "abcdefghij", "", {}},
        SpanCase{"old empty", "", "new content", {{0, 11}}},
        SpanCase{"old empty, new starts with zeros",
                 "",
                 std::string("\0\0\0\0\0\0\0\0\0\0ab", 12),
                 {{10, 2}}},
        SpanCase{"everything changed", "abcdefgh", "ABCDEFGH", {{0, 8}}}),
    [](const ::testing::TestParamInfo<SpanCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          name += c;
        } else if (!name.empty() && name.back() != '_') {
          name += '_';
        }
      }
      while (!name.empty() && name.back() == '_') name.pop_back();
      return name;
    });

TEST(ChunkList, EncodesSkipFromTheEndOfThePreviousChunk) {
  const Bytes newBytes = ToBytes("0123456789ABCDEFGHIJ");
  const Bytes list = EncodeChunkList({{2, 3}, {15, 1}}, newBytes);
  const Bytes expected = {2, 0, 0, 0, 3, 0, 0, 0, '2', '3', '4', 10, 0, 0, 0, 1, 0, 0, 0, 'F'};
  EXPECT_EQ(list, expected);
}

TEST(ChunkList, RefusesSpansOutOfOrderOrOutside) {
  const Bytes newBytes = ToBytes("0123456789");
  EXPECT_THROW(EncodeChunkList({{5, 2}, {4, 1}}, newBytes), std::invalid_argument);
  EXPECT_THROW(EncodeChunkList({{8, 3}}, newBytes), std::invalid_argument);
}

// Edits of every kind at random places, including across the word and block
// boundaries of the comparison, with a fixed seed so a failure repeats.
TEST(ChunkList, RandomEditsRoundTripThroughTheApplier) {
  std::mt19937 random(20101);
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 300; ++round) {
    Bytes oldBytes(below(5000));
    // Text-like content with long runs, so some edits happen to change nothing.
    for (std::uint8_t& b : oldBytes) b = static_cast<std::uint8_t>('a' + below(3));
    Bytes newBytes = oldBytes;
    const std::size_t edits = below(12);
    for (std::size_t e = 0; e < edits; ++e) {
      switch (below(5)) {
        case 0:  // a short run overwritten
        case 1: {
          if (newBytes.empty()) break;
          const std::size_t at = below(newBytes.size());
          const std::size_t n = std::min(newBytes.size() - at, 1 + below(20));
          for (std::size_t i = 0; i < n; ++i)
            newBytes[at + i] = static_cast<std::uint8_t>(below(256));
          break;
        }
        case 2:  // cut
          newBytes.resize(below(newBytes.size() + 1));
          break;
        case 3: {  // grown, sometimes by zeros
          const bool zeros = below(2) == 0;
          const std::size_t n = below(3000);
          for (std::size_t i = 0; i < n; ++i)
            newBytes.push_back(zeros ? 0 : static_cast<std::uint8_t>(below(256)));
          break;
        }
        default: {  // a zero run inside
          if (newBytes.empty()) break;
          const std::size_t at = below(newBytes.size());
          const std::size_t n = std::min(newBytes.size() - at, below(50));
          std::fill_n(newBytes.begin() + static_cast<std::ptrdiff_t>(at), n, std::uint8_t{0});
          break;
        }
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectTightSpans(oldBytes, newBytes, FindChangedSpans(oldBytes, newBytes));
    ExpectRoundTrip(oldBytes, newBytes);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace velmora
