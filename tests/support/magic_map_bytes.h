// A set of 97 byte values for which bzip2 writes both of its 48-bit magics
// inside every block: a block's symbol map is a 16-bit word of the used
// ranges of 16 values, then one 16-bit word per used range (most
// significant bit for the range's first value). With ranges 0 to 5 holding
// the block magic and then the end-of-stream magic, every block of data
// that uses exactly these values carries a false start of each kind, as
// ordinary output can. Shared by the tests, the bzip2 fuzzer and the
// benchmark, which build such data from it.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::test {

inline std::vector<unsigned char> MagicMapBytes() {
  constexpr std::uint64_t kMagics[2] = {0x314159265359, 0x177245385090};
  std::vector<unsigned char> values;
  unsigned range = 0;
  for (const std::uint64_t magic : kMagics) {
    for (unsigned word = 0; word < 3; ++word, ++range) {
      const auto bits = static_cast<unsigned>((magic >> (32 - 16 * word)) & 0xFFFF);
      for (unsigned j = 0; j < 16; ++j) {
        if ((bits >> (15 - j)) & 1) values.push_back(static_cast<unsigned char>(range * 16 + j));
      }
    }
  }
  // Whole ranges after them, to the 97 values of the case that showed it.
  for (unsigned value = range * 16; values.size() < 97; ++value) {
    values.push_back(static_cast<unsigned char>(value));
  }
  return values;
}

}  // namespace velmora::test
