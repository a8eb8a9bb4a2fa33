// The one reader and writer of chunk records, which the checker, the
// applier, the package writer and the diff share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "patch_test_support.h"

namespace velmora::test {
namespace {

using package::ChunkCursor;
using package::ChunkRecord;

struct Read {
  std::int32_t skip;
  std::string bytes;
  bool operator==(const Read&) const = default;
};

// Every record the cursor hands out, and whether they filled the list.
std::pair<std::vector<Read>, bool> ReadAll(const ByteVector& list) {
  // The cursor gets a raw pointer and size and the list is only borrowed, so it must outlive the
  // walk; each record's bytes are copied into a string.
  ChunkCursor cursor(list.data(), list.size());
  std::vector<Read> records;
  // Next() returns nothing both at the end of the list and at a cut record, so Whole() is asked
  // after the loop to tell the two apart.
  while (const std::optional<ChunkRecord> record = cursor.Next()) {
    records.push_back(
        {record->skip, std::string(reinterpret_cast<const char*>(record->bytes), record->length)});
  }
  return {records, cursor.Whole()};
}

// drop must not exceed bytes.size(), or the unsigned subtraction wraps around.
ByteVector Cut(ByteVector bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

TEST(ChunkCursor, HandsOutWholeRecordsAndStopsAtACutOne) {
  // Each record is an 8-byte header (skip, then length) and its bytes: 11 + 9 = 20 here. Dropping
  // 1 leaves the second header but not its byte; dropping 3 leaves 6 bytes of that header.
  const ByteVector two = ChunkListBytes({{5, Bytes("abc")}, {-2, Bytes("Z")}});
  ByteVector huge = ChunkListBytes({{0, Bytes("ok")}});
  AppendLe32(huge, 0);
  AppendLe32(huge, 0xFFFFFFFF);  // a length far beyond the list
  const struct {
    const char* label;
    ByteVector list;
    std::vector<Read> records;
    bool whole;
  } cases[] = {
      {"empty list", {}, {}, true},
      {"two records, negative skip", two, {{5, "abc"}, {-2, "Z"}}, true},
      {"a record of no bytes only moves",
       ChunkListBytes({{7, {}}, {0, Bytes("x")}}),
       {{7, ""}, {0, "x"}},
       true},
      {"last record's bytes cut short", Cut(two, 1), {{5, "abc"}}, false},
      {"last record's header cut short", Cut(two, 2 + 1), {{5, "abc"}}, false},
      {"a header of 7 bytes alone", ByteVector(7, 0), {}, false},
      {"a length beyond the list", huge, {{0, "ok"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [records, whole] = ReadAll(c.list);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(ChunkListIsWhole(c.list.data(), c.list.size()), c.whole);
  }
}

TEST(ChunkCursor, PutChunkRecordWritesTheLayoutTheCursorReads) {
  // Sized exactly, since PutChunkRecord writes through a raw pointer and cannot grow the vector;
  // the second record must therefore end at the list's end.
  ByteVector list(package::ChunkRecordSize(3) + package::ChunkRecordSize(0));
  unsigned char* at = package::PutChunkRecord(list.data(), -1, Bytes("xyz"));
  EXPECT_EQ(at, list.data() + package::kChunkHeaderSize + 3);
  at = package::PutChunkRecord(at, 0x7FFFFFFF, {});
  EXPECT_EQ(at, list.data() + list.size());
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes, at which a plain C string would end. Both fields
  // are little-endian: 0x7FFFFFFF is FF FF FF 7F.
  EXPECT_EQ(AsText(list), "\xFF\xFF\xFF\xFF\x03\0\0\0xyz"s + "\xFF\xFF\xFF\x7F\0\0\0\0"s);
  EXPECT_EQ(list, ChunkListBytes({{-1, Bytes("xyz")}, {0x7FFFFFFF, {}}}));
  const auto [records, whole] = ReadAll(list);
  EXPECT_EQ(records, (std::vector<Read>{{-1, "xyz"}, {0x7FFFFFFF, ""}}));
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace velmora::test
