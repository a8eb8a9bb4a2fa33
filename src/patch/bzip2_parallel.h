// bzip2 bodies decoded on every core, with the outcome of the one-call
// decoder (DecompressBzip2) for every input.
//
// A bzip2 stream is a header, blocks that each start with a 48-bit magic at
// any bit offset and carry their own CRC, and an end-of-stream marker with
// the combined CRC. The candidate block starts are found by their magic;
// each candidate's bits are re-aligned into a small stand-alone stream that
// libbz2 decodes on a pool of threads. A candidate whose stand-alone stream
// does not decode to its end exactly is a false start and is merged into
// its neighbour. A failure is reported at once where the blocks that chain
// from the header show that the one-call decoder fails too; whenever else
// they cannot be shown to chain to the end-of-stream marker, or the output
// would reach the end of the destination, the one-call decoder decides, so
// failures are its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "patch/decompress.h"

namespace velmora {

// The processors this process may run on (its affinity mask), at least 1
// and at most kMaxDecodeThreads.
unsigned DefaultDecodeThreads();
inline constexpr unsigned kMaxDecodeThreads = 16;

// Same contract and result as DecompressBzip2. A body of a single block is
// decoded by the one-call decoder without starting a thread.
DecompressStatus DecompressBzip2Parallel(const unsigned char* source, std::size_t sourceLength,
                                         unsigned char* destination, std::size_t capacity,
                                         std::size_t* produced, const DecodeOptions& options);

// For tests and the fuzzer: the same decoder with extra candidate block
// starts at the given bit offsets, as if the body held the block magic
// there, so the merging of false starts can be shown to keep the result.
DecompressStatus DecompressBzip2WithFalseStarts(const unsigned char* source,
                                                std::size_t sourceLength,
                                                unsigned char* destination, std::size_t capacity,
                                                std::size_t* produced, const DecodeOptions& options,
                                                const std::vector<std::uint64_t>& falseStarts);

}  // namespace velmora
