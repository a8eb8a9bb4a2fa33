#include "patch/chunk_diff.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "patch/format1/layout.h"

namespace velmora {

namespace {

constexpr std::size_t kBlock = 1024;
constexpr std::uint8_t kZeros[kBlock] = {};

std::uint64_t LoadWord(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Index of the first byte that differs in two words loaded from memory.
std::size_t FirstDifferingByte(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(x)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(x)) / 8;
  }
}

// First index below count where a[i] != b[i] (b == nullptr: zero bytes), or
// count. Whole blocks go through memcmp, which is the fast path when the
// content is mostly unchanged; the mismatching block is then searched word
// by word.
std::size_t FirstMismatch(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    const std::size_t block = std::min(kBlock, count - i);
    const std::uint8_t* other = b ? b + i : kZeros;
    if (std::memcmp(a + i, other, block) != 0) {
      std::size_t j = 0;
      for (; j + sizeof(std::uint64_t) <= block; j += sizeof(std::uint64_t)) {
        const std::uint64_t x = LoadWord(a + i + j) ^ LoadWord(other + j);
        if (x != 0) return i + j + FirstDifferingByte(x);
      }
      for (; j < block; ++j) {
        if (a[i + j] != other[j]) return i + j;
      }
    }
    i += block;
  }
  return count;
}

// The new content against the old one extended with zeros to the new length.
class Comparison {
 public:
  Comparison(std::span<const std::uint8_t> oldBytes, std::span<const std::uint8_t> newBytes)
      : m_old(oldBytes.data()),
        m_new(newBytes.data()),
        m_common(std::min(oldBytes.size(), newBytes.size())),
        m_length(newBytes.size()) {}

  std::size_t Length() const { return m_length; }

  // First index at or after i whose byte changes, or Length().
  std::size_t NextChanged(std::size_t i) const {
    if (i < m_common) {
      const std::size_t k = i + FirstMismatch(m_new + i, m_old + i, m_common - i);
      if (k < m_common) return k;
      i = m_common;
    }
    if (i >= m_length) return m_length;
    return i + FirstMismatch(m_new + i, nullptr, m_length - i);
  }

  // First index at or after i whose byte stays, or Length(). Changed runs
  // are short in a typical patch, so a byte loop is enough here.
  std::size_t NextUnchanged(std::size_t i) const {
    for (; i < m_common; ++i) {
      if (m_new[i] == m_old[i]) return i;
    }
    for (; i < m_length; ++i) {
      if (m_new[i] == 0) return i;
    }
    return m_length;
  }

 private:
  const std::uint8_t* m_old;
  const std::uint8_t* m_new;
  std::size_t m_common;
  std::size_t m_length;
};

}  // namespace

bool ForEachChangedRun(std::span<const std::uint8_t> oldBytes,
                       std::span<const std::uint8_t> newBytes, std::size_t mergeGap,
                       std::size_t budget,
                       const std::function<void(std::size_t offset, std::size_t length)>& each) {
  const Comparison cmp(oldBytes, newBytes);
  const std::size_t length = cmp.Length();
  std::size_t spent = 0;
  std::size_t i = cmp.NextChanged(0);
  while (i < length) {
    const std::size_t start = i;
    for (;;) {
      const std::size_t end = cmp.NextUnchanged(i);
      // Checked within a run too: a file that changed all over is one run.
      if (end - start > budget - spent) return false;
      const std::size_t next = cmp.NextChanged(end);
      if (next < length && next - end <= mergeGap) {
        i = next;
        continue;
      }
      spent += end - start;
      each(start, end - start);
      i = next;
      break;
    }
  }
  return true;
}

std::vector<ChangedSpan> FindChangedSpans(std::span<const std::uint8_t> oldBytes,
                                          std::span<const std::uint8_t> newBytes) {
  if (newBytes.size() > kMaxModifiedFileSize) {
    throw std::length_error("file too large for an in-place patch (2 GiB or more)");
  }
  std::vector<ChangedSpan> spans;
  ForEachChangedRun(
      oldBytes, newBytes, kChunkMergeGap, SIZE_MAX, [&](std::size_t offset, std::size_t length) {
        spans.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
      });
  return spans;
}

std::vector<std::uint8_t> EncodeChunkList(const std::vector<ChangedSpan>& spans,
                                          std::span<const std::uint8_t> newBytes) {
  std::size_t total = 0;
  for (const ChangedSpan& s : spans) total += package::ChunkRecordSize(s.length);
  std::vector<std::uint8_t> out(total);
  std::uint8_t* p = out.data();
  std::uint32_t position = 0;
  for (const ChangedSpan& s : spans) {
    if (s.offset < position || std::size_t{s.offset} + s.length > newBytes.size()) {
      throw std::invalid_argument("changed spans out of order or outside the new content");
    }
    // Spans lie below 2^31, so the distance fits the signed Skip field.
    p = package::PutChunkRecord(p, static_cast<std::int32_t>(s.offset - position),
                                newBytes.subspan(s.offset, s.length));
    position = s.offset + s.length;
  }
  return out;
}

std::vector<std::uint8_t> MakeChunkList(std::span<const std::uint8_t> oldBytes,
                                        std::span<const std::uint8_t> newBytes) {
  return EncodeChunkList(FindChangedSpans(oldBytes, newBytes), newBytes);
}

}  // namespace velmora
