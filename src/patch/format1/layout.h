// Byte layout of a patch package: a 12-byte header (Magic, Version,
// Uncompressed size, each a little-endian 32-bit field) and a compressed
// body that holds MODI and ADDF sections ended by a zero tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace velmora::package {

// Magic values as read from the file's first four bytes (little-endian).
inline constexpr std::uint32_t kMagicLzo1x = 0x564C5544;  // bytes 44 55 4C 56
inline constexpr std::uint32_t kMagicBzip2 = 0x564C425A;  // bytes 5A 42 4C 56

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kUncompressedSizeOffset = 8;

// Section tags.
inline constexpr std::uint32_t kTagEnd = 0;
inline constexpr std::uint32_t kTagModify = 0x4D4F4449;  // bytes 49 44 4F 4D
inline constexpr std::uint32_t kTagAdd = 0x41444446;     // bytes 46 44 44 41

// A section: Tag, Final size, Name length L, Name (L bytes), Data length D,
// Data (D bytes). The fields before the Name, the fixed part before the
// Name, and the whole fixed part.
inline constexpr std::size_t kSectionFinalSizeOffset = 4;
inline constexpr std::size_t kSectionNameLengthOffset = 8;
inline constexpr std::size_t kSectionNameOffset = 12;
inline constexpr std::size_t kSectionFixedSize = 16;

// A chunk record: Skip (signed), Chunk length N, N bytes.
inline constexpr std::size_t kChunkHeaderSize = 8;
inline constexpr std::size_t kChunkLengthOffset = 4;

// Room the decompressors get beyond the declared size, so that a body that
// yields a little more than it declares is caught as a length mismatch
// rather than overrunning anything.
inline constexpr std::size_t kBzip2Slack = 600;
inline constexpr std::size_t kLzo1xSlack = 16;

enum class Compression { kLzo1x, kBzip2 };

inline std::uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void WriteLe32(unsigned char* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// One record of a chunk list: move the write position by skip, then write
// the length bytes at bytes.
struct ChunkRecord {
  std::int32_t skip = 0;
  std::uint32_t length = 0;
  const unsigned char* bytes = nullptr;
};

// The one reader of a chunk list data[0, length): Next() hands out the
// records in order and stops at the end or at a record that does not fit
// in what is left; Whole() then tells which of the two it was.
class ChunkCursor {
 public:
  ChunkCursor(const unsigned char* data, std::size_t length) : m_data(data), m_length(length) {}

  std::optional<ChunkRecord> Next() {
    const std::size_t left = m_length - m_offset;
    if (left < kChunkHeaderSize) return std::nullopt;
    const unsigned char* at = m_data + m_offset;
    const std::uint32_t chunkLength = ReadLe32(at + kChunkLengthOffset);
    if (left - kChunkHeaderSize < chunkLength) return std::nullopt;
    m_offset += kChunkHeaderSize + chunkLength;
    return ChunkRecord{static_cast<std::int32_t>(ReadLe32(at)), chunkLength, at + kChunkHeaderSize};
  }

  // True when the records read so far fill the list exactly.
  bool Whole() const { return m_offset == m_length; }
  // Offset of the next record within the list.
  std::size_t Offset() const { return m_offset; }

 private:
  const unsigned char* m_data;
  std::size_t m_length;
  std::size_t m_offset = 0;
};

// Bytes one record of n chunk bytes takes in a chunk list.
constexpr std::size_t ChunkRecordSize(std::size_t n) { return kChunkHeaderSize + n; }

// Writes one record (Skip, N, the N bytes) at out, which has room for
// ChunkRecordSize(bytes.size()); returns the end of what was written. The
// caller checks that the length fits the 32-bit field.
inline unsigned char* PutChunkRecord(unsigned char* out, std::int32_t skip,
                                     std::span<const unsigned char> bytes) {
  WriteLe32(out, static_cast<std::uint32_t>(skip));
  WriteLe32(out + kChunkLengthOffset, static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(out + kChunkHeaderSize, bytes.data(), bytes.size());
  return out + ChunkRecordSize(bytes.size());
}

}  // namespace velmora::package
