// Byte layout of a format-2 package (docs/format-2.md): a 32-byte header, a
// zstd or xz body of FILE, DLTA and XDLT sections ended by a zero tag, and the optional
// signature block. The numbers a DLTA command carries are LEB128, signed
// seeks zigzag-mapped; both directions live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::package2 {

// Bytes 56 4C 4D 32, "VLM2", read as a little-endian u32.
inline constexpr std::uint32_t kMagic = 0x324D4C56;
inline constexpr std::uint32_t kCompressionZstd = 1;
inline constexpr std::uint32_t kCompressionXz = 2;

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kCompressionOffset = 8;
inline constexpr std::size_t kFlagsOffset = 12;
inline constexpr std::size_t kBodySizeOffset = 16;
inline constexpr std::size_t kCompressedSizeOffset = 24;

// Section tags, as read from the body (little-endian u32).
inline constexpr std::uint32_t kTagEnd = 0;
inline constexpr std::uint32_t kTagFile = 0x454C4946;         // bytes 46 49 4C 45
inline constexpr std::uint32_t kTagDelta = 0x41544C44;        // bytes 44 4C 54 41
inline constexpr std::uint32_t kTagTransformed = 0x544C4458;  // bytes 58 44 4C 54

// An XDLT section's transforms, and the longest recipe one may carry.
inline constexpr std::uint32_t kTransformDeflate = 1;
inline constexpr std::uint32_t kTransformLabels = 2;
// Labels whose recipe begins with a near bound: a kind of its own, so that
// the recipes of kind 2 stay as updaters that know only them read them.
inline constexpr std::uint32_t kTransformNearLabels = 3;
inline constexpr std::uint32_t kMaxRecipe = std::uint32_t{1} << 24;

inline constexpr std::uint32_t kMaxNameLength = 4096;
// The most sections, and Name bytes in all, one package may hold: an
// applier keeps a few dozen bytes and the Name of every section from its
// check to its renames, which these bounds keep within its memory bound
// whatever a package says.
inline constexpr std::uint32_t kMaxSections = std::uint32_t{1} << 18;
inline constexpr std::uint64_t kMaxNameBytes = std::uint64_t{1} << 24;
inline constexpr std::size_t kHashSize = 32;

// A block's fixed part: command count, add, literal and command lengths.
inline constexpr std::size_t kBlockHeaderSize = 16;
// The largest add, literal or command stream of one block: an applier
// holds one block's commands and add bytes in memory at a time.
inline constexpr std::uint32_t kMaxBlockStream = std::uint32_t{1} << 24;

// A reference frame block: this value in place of the command count, then
// old offset (u64), old length, new length and frame length (u32 each) and
// the frame. Its prefix, frame and output are held at once, within these.
inline constexpr std::uint32_t kFrameMarker = 0xFFFFFFFF;
inline constexpr std::size_t kFrameBlockHeaderSize = 24;
inline constexpr std::uint32_t kMaxFramePrefix = std::uint32_t{1} << 25;
inline constexpr std::uint32_t kMaxFrameOutput = std::uint32_t{1} << 23;
inline constexpr int kFrameWindowLog = 26;

// The decoder's largest zstd window (log2), and so the compressor's.
inline constexpr int kWindowLog = 27;
// The most an xz decoder may take (xz -9's 64 MiB dictionary and its state).
inline constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{96} << 20;

inline constexpr std::string_view kSignedPrefix = "velmora patch package signature 2\n";

inline constexpr std::size_t kMaxLeb128Size = 10;

inline std::uint64_t ReadLe64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

inline void WriteLe64(unsigned char* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t Zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0);
}

inline std::int64_t Unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

// Writes value at out (room for kMaxLeb128Size); returns the end.
inline unsigned char* PutLeb128(unsigned char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return out;
}

// Reads one number from [*at, end): nullopt for one that runs past end, is
// longer than ten bytes, does not fit 64 bits or ends in a superfluous zero
// group, so that every value has exactly one spelling.
inline std::optional<std::uint64_t> TakeLeb128(const unsigned char** at, const unsigned char* end) {
  std::uint64_t value = 0;
  const unsigned char* p = *at;
  for (int i = 0; i < static_cast<int>(kMaxLeb128Size); ++i) {
    if (p == end) return std::nullopt;
    const unsigned char byte = *p++;
    const std::uint64_t group = byte & 0x7F;
    if (i == 9 && group > 1) return std::nullopt;
    value |= group << (7 * i);
    if ((byte & 0x80) == 0) {
      if (i > 0 && byte == 0) return std::nullopt;
      *at = p;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::package2
