// Deterministic inputs for the benchmark.
//   bench_gen text SIZE_MIB SEED OUT        text-like data: words, numbers, lines
//   bench_gen scatter IN OUT COUNT SEED     copy of IN with COUNT short runs
//                                            overwritten at scattered places
//   bench_gen falsestarts SIZE_MIB SEED OUT words over the 97 byte values that
//                                            put both bzip2 magics into every
//                                            block's symbol map
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/magic_map_bytes.h"

namespace {

// xorshift64*: small, fast and the same on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t Next() {
    m_state ^= m_state >> 12;
    m_state ^= m_state << 25;
    m_state ^= m_state >> 27;
    return m_state * 0x2545F4914F6CDD1Dull;
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }

 private:
  std::uint64_t m_state;
};

std::vector<std::string> MakeWords(Random& random) {
  std::vector<std::string> words(2048);
  for (std::string& w : words) {
    const std::size_t length = 2 + random.Below(9);
    for (std::size_t i = 0; i < length; ++i) w += static_cast<char>('a' + random.Below(26));
  }
  return words;
}

int Text(std::uint64_t mib, std::uint64_t seed, const char* out) {
  Random random(seed);
  const std::vector<std::string> words = MakeWords(random);
  const std::uint64_t total = mib << 20;
  std::FILE* f = std::fopen(out, "wb");
  if (!f) return 1;
  // Lines like a game's tables and scripts: skewed word choice, numbers, and
  // many lines that repeat a recent one with a small change.
  std::vector<std::string> recent(64);
  std::string line;
  std::uint64_t written = 0;
  while (written < total) {
    const std::string& earlier = recent[random.Below(recent.size())];
    if (random.Below(3) == 0 && earlier.size() > 1) {
      line = earlier;
      line[random.Below(line.size() - 1)] = static_cast<char>('0' + random.Below(10));
    } else {
      line.clear();
      const std::size_t count = 4 + random.Below(12);
      for (std::size_t i = 0; i < count; ++i) {
        // A few words are common, most are rare.
        const std::uint64_t r = random.Below(words.size());
        line += words[(r * r / words.size()) * r / words.size()];
        if (random.Below(10) == 0) {
          line += '=';
          line += std::to_string(random.Below(1000));
        }
        line += ' ';
      }
      line.back() = '\n';
    }
    recent[random.Below(recent.size())] = line;
    const std::uint64_t n = std::min<std::uint64_t>(line.size(), total - written);
    std::fwrite(line.data(), 1, n, f);
    written += n;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int Scatter(const char* in, const char* out, std::uint64_t count, std::uint64_t seed) {
  std::FILE* f = std::fopen(in, "rb");
  if (!f) return 1;
  std::vector<unsigned char> data;
  unsigned char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  if (data.size() < 64) return 1;
  Random random(seed);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = random.Below(data.size() - 32);
    const std::size_t length = 1 + random.Below(16);
    for (std::size_t k = 0; k < length; ++k)
      data[at + k] = static_cast<unsigned char>('A' + random.Below(26));
  }
  f = std::fopen(out, "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

// Words made of the values of MagicMapBytes, one of them between words:
// every block of bzip2 holds each value, so each block's symbol map is the
// same and holds both magics.
int FalseStarts(std::uint64_t mib, std::uint64_t seed, const char* out) {
  Random random(seed);
  const std::vector<unsigned char> values = velmora::test::MagicMapBytes();
  std::vector<std::string> words(2048);
  for (std::string& w : words) {
    const std::size_t length = 2 + random.Below(9);
    for (std::size_t i = 0; i < length; ++i) {
      w += static_cast<char>(values[1 + random.Below(values.size() - 1)]);
    }
  }
  const std::uint64_t total = mib << 20;
  std::FILE* f = std::fopen(out, "wb");
  if (!f) return 1;
  std::string line;
  std::uint64_t written = 0;
  while (written < total) {
    line.clear();
    for (int i = 0; i < 64; ++i) {
      const std::uint64_t r = random.Below(words.size());
      line += words[(r * r / words.size()) * r / words.size()];
      line += static_cast<char>(values[0]);
    }
    const std::uint64_t n = std::min<std::uint64_t>(line.size(), total - written);
    std::fwrite(line.data(), 1, n, f);
    written += n;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "text" && argc == 5) {
    return Text(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4]);
  }
  if (mode == "scatter" && argc == 6) {
    return Scatter(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                   std::strtoull(argv[5], nullptr, 10));
  }
  if (mode == "falsestarts" && argc == 5) {
    return FalseStarts(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                       argv[4]);
  }
  std::fputs(
      "usage: bench_gen text SIZE_MIB SEED OUT | scatter IN OUT COUNT SEED"
      " | falsestarts SIZE_MIB SEED OUT\n",
      stderr);
  return 2;
}
