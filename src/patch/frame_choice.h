// The publisher's choice between commands and reference frames: the new
// content is cut into pieces, each piece is also compressed as a zstd frame
// against the range of the old content its matches come from, and the frame
// takes the commands' place where it is the smaller of the two.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "patch/delta_script.h"

namespace velmora::package {

// What one piece's try takes, rounded up: ReferenceFrameOptions::memory
// runs this many. The level-19 frame's compressor against a 32 MiB prefix
// takes about 90 MiB (its window is the prefix itself, referenced, not
// copied), beside the piece's commands, their blocks and the frame.
inline constexpr std::uint64_t kFrameWorkerMemory = std::uint64_t{128} << 20;

struct ReferenceFrameOptions {
  // Pieces compressed side by side (0: every hardware thread).
  unsigned threads = 1;
  // The most memory the frames' compressors may take together; 0 for no
  // bound. Fewer threads keep within it (one at least).
  std::uint64_t memory = 0;
  // zstd level of the frames and of the estimate of the commands.
  int level = 19;
  // The output of one frame, and the largest prefix it is given (both
  // within the format's bounds).
  std::uint32_t piece = std::uint32_t{1} << 23;
  std::uint32_t prefix = std::uint32_t{1} << 25;
  // Receives the bytes of new content tried so far and in all, on the
  // calling thread: before the first piece and after the last.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// script (which turns oldContent into newContent, and has no frames) with
// the pieces of the new content where a frame is smaller than the
// commands would be once compressed. The commands are estimated as the
// body's compressor gives them, piece by piece at the same level; a frame
// is not compressed again. Pieces that the commands nearly copy whole are
// not tried, nor those where a fast level's frame is well above the fast
// level's commands.
// nullopt where no piece is a frame: the script stays as it is. Memory:
// beside the compressors, the commands the frames leave (the script is
// not copied into pieces).
std::optional<FramedScript> WithReferenceFrames(std::span<const unsigned char> oldContent,
                                                std::span<const unsigned char> newContent,
                                                const DeltaScript& script,
                                                const ReferenceFrameOptions& options);

}  // namespace velmora::package
