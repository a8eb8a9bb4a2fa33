// Differential fuzzing of the parallel bzip2 decoder: the one-call decoder
// and the parallel one run on the same bytes and capacity, and must agree
// in status, length and bytes. Inputs are either the fuzzer's bytes taken
// as a stream, or a valid stream made from a description (level 1-9; long
// runs, random bytes, text, or bytes of a set that puts both magics into
// every block's symbol map; one block or many) and then mutated: bits
// flipped, cut short, bytes appended or repeated, the capacity moved, and
// false block starts added.
#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "patch/bzip2_parallel.h"
#include "patch/decompress.h"
#include "support/magic_map_bytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_at >= m_size; }
  unsigned Byte() { return m_at < m_size ? m_data[m_at++] : 0u; }
  std::uint32_t Word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return value;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

Bytes Content(unsigned kind, std::size_t length, std::uint32_t seed) {
  Bytes out(length);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
  };
  static const char kText[] = "the quick brown fox jumps over the lazy dog 0123456789\n";
  for (std::size_t i = 0; i < length;) {
    const std::uint64_t r = next();
    if (kind == 0) {  // long runs
      const std::size_t run = 1 + (r >> 40) % 5000;
      const auto value = static_cast<unsigned char>(r);
      for (std::size_t j = 0; j < run && i < length; ++j) out[i++] = value;
    } else if (kind == 1) {  // random bytes
      out[i++] = static_cast<unsigned char>(r >> 56);
    } else if (kind == 3) {  // a false start of each kind in every block
      static const std::vector<unsigned char> kValues = velmora::test::MagicMapBytes();
      out[i++] = kValues[(r >> 32) % kValues.size()];
    } else {  // text
      const std::size_t from = (r >> 32) % (sizeof kText - 1);
      for (std::size_t j = from; j < sizeof kText - 1 && i < length; ++j) out[i++] = kText[j];
    }
  }
  return out;
}

Bytes Compress(const Bytes& data, int level) {
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
  Bytes out(length);
  char nothing = 0;
  char* source =
      data.empty() ? &nothing : reinterpret_cast<char*>(const_cast<unsigned char*>(data.data()));
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, source,
                               static_cast<unsigned int>(data.size()), level, 0, 0) != BZ_OK) {
    __builtin_trap();
  }
  out.resize(length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Bytes stream;
  std::size_t capacity = 0;
  if (in.Byte() % 4 == 0) {
    // The fuzzer's own bytes as the stream.
    const std::size_t skip = size > 0 ? 1 : 0;
    stream.assign(data + skip, data + size);
    capacity = 600 + stream.size() * 8;
    in = Reader(nullptr, 0);
  } else {
    const int level = 1 + static_cast<int>(in.Byte() % 9);
    const unsigned kind = in.Byte() % 4;
    const bool many = (in.Byte() & 1) != 0;
    const std::size_t block = static_cast<std::size_t>(level) * 100000;
    // Runs shrink under bzip2's first run-length step, so they need more
    // bytes for the same number of blocks.
    const std::size_t scale = kind == 0 ? 3 : 1;
    // Many blocks: two or three, the last one partly filled; one block:
    // up to 60,000 bytes, so that most runs stay quick.
    const std::size_t length =
        many ? block * scale * (1 + in.Byte() % 2) + (1 + in.Byte() % 4) * (block / 4)
             : in.Byte() % 16 * 3750;
    // Compressing is most of an input's time: the streams of a few seeds
    // per description are kept, so the fuzzer spends its time mutating.
    const std::uint32_t seed = in.Word() % 4;
    static std::map<std::tuple<int, unsigned, std::size_t, std::uint32_t>, Bytes> made;
    const auto key = std::make_tuple(level, kind, length, seed);
    auto found = made.find(key);
    if (found == made.end()) {
      if (made.size() >= 48) made.clear();
      found = made.emplace(key, Compress(Content(kind, length, seed), level)).first;
    }
    stream = found->second;
    capacity = length + 600;
  }

  std::vector<std::uint64_t> falseStarts;
  unsigned threads = 2;
  while (!in.Empty() && !stream.empty()) {
    const unsigned op = in.Byte() % 8;
    const std::uint32_t where = in.Word();
    const std::uint64_t bit = where % (stream.size() * 8);
    switch (op) {
      case 0:
      case 1:
        stream[bit / 8] = static_cast<unsigned char>(stream[bit / 8] ^ (0x80u >> (bit % 8)));
        break;
      case 2:
        stream.resize(bit / 8);
        break;
      case 3:
        for (unsigned n = 1 + where % 64; n > 0; --n)
          stream.push_back(static_cast<unsigned char>(in.Byte()));
        break;
      case 4: {  // a range repeated after itself
        const std::size_t from = bit / 8;
        const std::size_t count =
            std::min<std::size_t>(stream.size() - from, 1 + in.Word() % 200000);
        const Bytes copy(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(from + count));
        stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(from + count), copy.begin(),
                      copy.end());
        break;
      }
      case 5:
        falseStarts.push_back(bit);
        break;
      case 6: {  // capacity: exactly the size, around it, or far below
        const int delta = static_cast<int>(where % 1205) - 602;
        capacity = delta < 0 && static_cast<std::size_t>(-delta) > capacity
                       ? 0
                       : static_cast<std::size_t>(static_cast<long long>(capacity) + delta);
        break;
      }
      default:
        threads = 2 + where % 7;
        break;
    }
    if (stream.empty()) break;
  }

  Bytes expected(capacity + 1);
  std::size_t expectedLength = 0;
  const velmora::DecompressStatus expectedStatus = velmora::DecompressBzip2(
      stream.data(), stream.size(), expected.data(), capacity, &expectedLength);

  Bytes actual(capacity + 1);
  std::size_t actualLength = 0;
  velmora::DecodeOptions options;
  options.threads = threads;
  // The progress never goes back and reaches the whole only on success.
  std::uint64_t shown = 0;
  options.progress = [&shown](std::uint64_t done, std::uint64_t total) {
    if (done < shown || done > total) __builtin_trap();
    shown = done;
  };
  const velmora::DecompressStatus actualStatus = velmora::DecompressBzip2WithFalseStarts(
      stream.data(), stream.size(), actual.data(), capacity, &actualLength, options, falseStarts);

  if (actualStatus != expectedStatus || actualLength != expectedLength) __builtin_trap();
  if ((shown == stream.size()) != (actualStatus == velmora::DecompressStatus::kOk) &&
      !stream.empty()) {
    __builtin_trap();
  }
  if (expectedStatus == velmora::DecompressStatus::kOk &&
      std::memcmp(actual.data(), expected.data(), expectedLength) != 0) {
    __builtin_trap();
  }
  return 0;
}
