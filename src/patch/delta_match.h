// The publisher's matcher: finds a file's new content in its old content
// and describes it as a DeltaScript. Rebuilt programs move most bytes a
// little and change pointers and offsets everywhere, so near matches are
// found on a suffix array of the old content and extended forward and
// backward; their differences become ADD bytes, mostly zero, exact runs
// become COPY and what matches nothing becomes LITERAL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "patch/delta_script.h"

namespace velmora::package {

// What the matcher is doing, for a publisher's progress line.
enum class MatchPhase { kSorting, kMatching };

struct DeltaMatchOptions {
  // Threads that search the new content; 0 takes the machine's hardware
  // threads. The script does not depend on it.
  unsigned threads = 0;
  // The new content is searched in windows of this many bytes, each on its
  // own against the one suffix array of the old content. Smaller windows
  // spread a file over more threads; each window's start loses the match it
  // would have continued.
  std::size_t windowSize = std::size_t{1} << 21;
  // Called after each window with the new bytes searched so far and in all,
  // one call at a time, from any of the threads; the suffix array is built
  // before the first call, in one go that cannot report how far it is.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress = nullptr;
  // Called, from the calling thread, as the suffix sort starts and as the
  // search starts after it.
  std::function<void(MatchPhase phase)> phase = nullptr;
  // The most bytes the suffix array and its tables may take; 0 for no
  // bound. An old content whose array would take more is matched in
  // windows (OldWindowBytes): one array of a window at a time.
  std::uint64_t indexMemory = 0;
  // Called with a part of the old or the new content that the matcher is
  // done with for now (it may read it again later), from any thread, so
  // that a caller whose contents are mapped files can take those pages out
  // of memory. Matching in windows calls it for each window and for the
  // passes over whole contents as they move on.
  std::function<void(std::span<const unsigned char> bytes)> release = nullptr;
};

// The smallest window of the old content the matcher sorts, however little
// indexMemory allows: below it the bucket tables outweigh the array.
inline constexpr std::size_t kSmallestOldWindow = std::size_t{256} << 10;

// The size of the old content's windows MatchDelta matches in for
// indexMemory, or nullopt when the whole old content's array fits (or no
// bound is set). Windows overlap by half: each new window is matched
// against the one old window that lies where it falls in proportion, so a
// change that moves content further than a window is found as new bytes.
std::optional<std::size_t> OldWindowBytes(std::size_t oldSize, std::uint64_t indexMemory);

// The windows MatchDelta really matches in for indexMemory, which gives a
// quarter of it to the anchors that place the new pieces: a publisher's
// report of the windows says this size. nullopt as OldWindowBytes.
std::optional<std::size_t> MatchedOldWindowBytes(std::size_t oldSize, std::uint64_t indexMemory);

// The cheap first look, before any suffix sort: for a new content of the
// old one's size that differs from it in a few places only, the script of
// those places (copies of the unchanged runs, literals of the changed ones,
// as format 1's chunk list holds them); nullopt when more than a sixteenth
// of the bytes changed or the sizes differ, for MatchDelta to do.
std::optional<DeltaScript> InPlaceDelta(std::span<const unsigned char> oldData,
                                        std::span<const unsigned char> newData);

// A script that expands (ExpandDelta) against oldData to exactly newData.
// Memory: the suffix array, 4 bytes per old byte (8 above 2 GiB), or
// within options.indexMemory that of one window at a time, freed before
// returning, and the script, which is at most about the new size.
// Throws std::bad_alloc when the suffix array does not fit.
DeltaScript MatchDelta(std::span<const unsigned char> oldData,
                       std::span<const unsigned char> newData,
                       const DeltaMatchOptions& options = {});

}  // namespace velmora::package
