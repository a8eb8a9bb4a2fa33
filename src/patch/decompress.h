// The two body decompressors, each one call from buffer to buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velmora {

// How a package body is decoded, whichever its compressor.
struct DecodeOptions {
  // Decoding threads of a bzip2 body, and of a delta's reference frames; 0
  // chooses DefaultDecodeThreads(). 1 is the one-call decoder on the
  // calling thread, and the frames decoded there one after another. The
  // other decoders run on the calling thread.
  unsigned threads = 0;
  // Called on the calling thread with the compressed bytes decoded so far
  // and the compressed length, never going back; the last call, on
  // success, has both equal, and only that one.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// True once the LZO library has checked that it was built for this ABI
// (lzo_init, run once per process); its compressors and decompressors must
// not be used before.
bool LzoReady();

enum class DecompressStatus {
  kOk,      // the stream decoded; *produced holds its length
  kFailed,  // the decoder reported an error (including a full destination)
};

// bzip2: BZ2_bzBuffToBuffDecompress with small = 0 and verbosity = 0.
// Bytes after the end of the stream are ignored.
DecompressStatus DecompressBzip2(const unsigned char* source, std::size_t sourceLength,
                                 unsigned char* destination, std::size_t capacity,
                                 std::size_t* produced);

// LZO1X: the library's safe decompressor, which stays within both lengths.
// Bytes after the end-of-stream marker are ignored (the decoder reports
// them as input not consumed, which is success here).
DecompressStatus DecompressLzo1x(const unsigned char* source, std::size_t sourceLength,
                                 unsigned char* destination, std::size_t capacity,
                                 std::size_t* produced);

}  // namespace velmora
