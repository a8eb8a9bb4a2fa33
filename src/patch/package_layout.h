// Byte layout of a patch package: a 12-byte header (Magic, Version,
// Uncompressed size, each a little-endian 32-bit field) and a compressed
// body that holds MODI and ADDF sections ended by a zero tag.
#pragma once

#include <cstddef>
#include <cstdint>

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
// Data (D bytes). The fixed part before the Name, and the whole fixed part.
inline constexpr std::size_t kSectionNameOffset = 12;
inline constexpr std::size_t kSectionFixedSize = 16;

// A chunk record: Skip (signed), Chunk length N, N bytes.
inline constexpr std::size_t kChunkHeaderSize = 8;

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

}  // namespace velmora::package
