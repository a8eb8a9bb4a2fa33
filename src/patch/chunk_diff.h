// Chunk lists for MODI sections, computed from the old and the new content
// of a game file: the list rewrites only what differs, in place, and the
// section's Final size (the new length) cuts or extends the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "patch/format1/layout.h"

namespace velmora {

// A run of the new content that a chunk writes: bytes [offset, offset +
// length) of the new file.
struct ChangedSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// Two changed runs separated by at most this many unchanged bytes become one
// chunk: rewriting the gap costs no more than the 8-byte header a second
// record would need, and one record is less work to apply than two.
inline constexpr std::size_t kChunkMergeGap = package::kChunkHeaderSize;

// Largest file a MODI section can describe: Final size lies below 2^31.
inline constexpr std::uint64_t kMaxModifiedFileSize = 0x7FFFFFFFu;

// Calls each(offset, length), in increasing order, for the runs of newBytes
// that differ from oldBytes, runs at most mergeGap unchanged bytes apart
// joined into one; positions at or beyond the end of oldBytes compare
// against zero bytes. Stops, returning false, as soon as the runs would
// hold more than budget bytes in all (the runs called so far stay called).
// The one walk over changed runs, of chunk lists and of delta sections that
// change in place; unchanged stretches are compared a block at a time.
bool ForEachChangedRun(std::span<const std::uint8_t> oldBytes,
                       std::span<const std::uint8_t> newBytes, std::size_t mergeGap,
                       std::size_t budget,
                       const std::function<void(std::size_t offset, std::size_t length)>& each);

// The runs of newBytes that have to be written over oldBytes, in increasing
// order and never overlapping. Positions at or beyond the end of oldBytes
// compare against zero bytes, because a gap written past the old end, like
// the extension to Final size, reads as zeros. Throws std::length_error
// when newBytes is too long for a MODI section.
std::vector<ChangedSpan> FindChangedSpans(std::span<const std::uint8_t> oldBytes,
                                          std::span<const std::uint8_t> newBytes);

// Serialises spans of newBytes as a chunk list (Skip, length, bytes).
std::vector<std::uint8_t> EncodeChunkList(const std::vector<ChangedSpan>& spans,
                                          std::span<const std::uint8_t> newBytes);

// The chunk list that, applied to a file holding oldBytes and followed by
// setting its length to newBytes.size(), leaves exactly newBytes.
std::vector<std::uint8_t> MakeChunkList(std::span<const std::uint8_t> oldBytes,
                                        std::span<const std::uint8_t> newBytes);

}  // namespace velmora
