// The matcher, in the manner of bsdiff: a scan over the new content that
// keeps the alignment (new position minus old position) of the last match
// for as long as it keeps matching about as well as the best match a
// suffix-array search finds, and switches only to an alignment that matches
// clearly more. Between two alignments, the old one is extended forward and
// the new one backward as far as at least half their bytes agree; the rest
// of the gap is new. A rebuilt program thus becomes long aligned regions
// whose differences (the moved addresses) are few and small.
#include "patch/delta_match.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "patch/chunk_diff.h"
#include "patch/parallel_items.h"
#include "platform/freed_memory.h"

namespace velmora::package {

namespace {

// A search measures a match up to this length: a longer match is found
// again where the scan continues, and capping it keeps a scan over long
// runs of equal bytes from comparing them again at every position.
constexpr std::size_t kProbeLimit = std::size_t{1} << 16;
// A new alignment must match this many bytes more than the current one, so
// that a short coincidence does not cut an aligned region in two.
constexpr std::int64_t kSwitchMargin = 8;
// Inside an aligned region, runs of equal bytes at least this long become
// COPY; shorter ones stay in the ADD around them. A run of zero add bytes
// compresses to almost nothing, and each command that a split adds costs
// about half a byte compressed: on a rebuilt 69 MB library, runs of 64
// bytes made the package 5 % larger than runs of 1 KiB, and no COPY at all
// made it hardly larger, but an applier then reads the add stream for
// every byte.
constexpr std::int64_t kMinCopyRun = 1024;

// The length of the common prefix of a[0, limit) and b[0, limit).
std::size_t CommonPrefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
  std::size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      for (; a[i] == b[i]; ++i) {
      }
      return i;
    }
  }
  for (; i < limit && a[i] == b[i]; ++i) {
  }
  return i;
}

struct Match {
  std::int64_t oldOffset = 0;
  std::int64_t length = 0;
};

void SortSuffixes(const unsigned char* text, std::int32_t* suffixes, std::int64_t size) {
  if (divsufsort(text, suffixes, static_cast<std::int32_t>(size)) != 0) throw std::bad_alloc();
}
void SortSuffixes(const unsigned char* text, std::int64_t* suffixes, std::int64_t size) {
  if (divsufsort64(text, suffixes, size) != 0) throw std::bad_alloc();
}

// The suffix array of the old content (32-bit entries below 2 GiB, which
// halves its memory), and the search for the longest prefix of a pattern.
template <typename Index>
class CSuffixIndex {
 public:
  explicit CSuffixIndex(std::span<const unsigned char> oldData)
      : m_old(oldData),
        m_suffixes(oldData.size()),
        m_bucketStart(kBuckets),
        m_bucketSize(kBuckets) {
    SortSuffixes(m_old.data(), m_suffixes.data(), static_cast<std::int64_t>(m_old.size()));
    const std::size_t size = m_old.size();
    for (std::size_t i = 0; i + 1 < size; ++i) ++m_bucketSize[m_old[i] << 8 | m_old[i + 1]];
    // The last byte's suffix is one byte long and sorts just before the
    // two-byte prefixes that begin with that byte.
    const std::size_t lastByte = m_old[size - 1];
    Index running = 0;
    for (std::size_t key = 0; key < kBuckets; ++key) {
      if (key == lastByte << 8) ++running;
      m_bucketStart[key] = running;
      running += m_bucketSize[key];
    }
  }

  // The range of suffixes that begin with the pattern's first two bytes
  // takes the search past the first dozen or so steps of a binary search
  // over the whole array, each of which would miss the cache twice.
  Match Longest(std::span<const unsigned char> pattern) const {
    if (pattern.size() >= 2) {
      const std::size_t key = pattern[0] << 8 | pattern[1];
      if (m_bucketSize[key] != 0) {
        const auto first = static_cast<std::size_t>(m_bucketStart[key]);
        return Search(pattern, first, first + static_cast<std::size_t>(m_bucketSize[key]), 2);
      }
    }
    return Search(pattern, 0, m_old.size(), 0);
  }

 private:
  static constexpr std::size_t kBuckets = std::size_t{1} << 16;

  // A binary search over the non-empty range [first, last) of suffixes that
  // all share `known` bytes with the pattern. It remembers how much of the
  // pattern the suffixes at both bounds share, since every suffix between
  // them shares at least the smaller of the two and comparing can start
  // there.
  Match Search(std::span<const unsigned char> pattern, std::size_t first, std::size_t last,
               std::size_t known) const {
    const std::size_t size = m_old.size();
    std::size_t low = first;
    std::size_t high = last;
    std::size_t lowCommon = known;   // with the suffix at low - 1
    std::size_t highCommon = known;  // with the suffix at high
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const auto start = static_cast<std::size_t>(m_suffixes[middle]);
      std::size_t common = std::min(lowCommon, highCommon);
      const std::size_t limit = std::min(pattern.size(), size - start);
      common +=
          CommonPrefix(m_old.data() + start + common, pattern.data() + common, limit - common);
      const bool suffixBelow = common < pattern.size() &&
                               (common == size - start || m_old[start + common] < pattern[common]);
      if (suffixBelow) {
        low = middle + 1;
        lowCommon = common;
      } else {
        high = middle;
        highCommon = common;
      }
    }
    if (low > first && (low == last || lowCommon > highCommon)) {
      return {static_cast<std::int64_t>(m_suffixes[low - 1]), static_cast<std::int64_t>(lowCommon)};
    }
    return {static_cast<std::int64_t>(m_suffixes[low]), static_cast<std::int64_t>(highCommon)};
  }

  std::span<const unsigned char> m_old;
  std::vector<Index> m_suffixes;
  // Per two-byte prefix: where its suffixes begin in m_suffixes, and how many.
  std::vector<Index> m_bucketStart;
  std::vector<Index> m_bucketSize;
};

// Appends commands, joining one to the last when it continues it.
class CScriptBuilder {
 public:
  CScriptBuilder(std::span<const unsigned char> oldData, std::span<const unsigned char> newData)
      : m_old(oldData), m_new(newData) {}

  void Literal(std::int64_t newOffset, std::int64_t length) {
    if (length <= 0) return;
    const auto* from = m_new.data() + newOffset;
    m_script.literalBytes.insert(m_script.literalBytes.end(), from, from + length);
    Append(DeltaOp::kLiteral, 0, length);
  }

  // An aligned region: exact runs as COPY, the rest as ADD.
  void Aligned(std::int64_t newOffset, std::int64_t oldOffset, std::int64_t length) {
    const unsigned char* source = m_old.data() + oldOffset;
    const unsigned char* target = m_new.data() + newOffset;
    std::int64_t addFrom = 0;
    for (std::int64_t i = 0; i < length;) {
      if (source[i] != target[i]) {
        ++i;
        continue;
      }
      const auto run = static_cast<std::int64_t>(
          CommonPrefix(source + i, target + i, static_cast<std::size_t>(length - i)));
      if (run >= kMinCopyRun) {
        Add(newOffset + addFrom, oldOffset + addFrom, i - addFrom);
        Append(DeltaOp::kCopy, oldOffset + i, run);
        addFrom = i + run;
      }
      i += run;
    }
    Add(newOffset + addFrom, oldOffset + addFrom, length - addFrom);
  }

  DeltaScript Take() { return std::move(m_script); }

 private:
  void Add(std::int64_t newOffset, std::int64_t oldOffset, std::int64_t length) {
    if (length <= 0) return;
    for (std::int64_t i = 0; i < length; ++i) {
      m_script.addBytes.push_back(
          static_cast<unsigned char>(m_new[newOffset + i] - m_old[oldOffset + i]));
    }
    Append(DeltaOp::kAdd, oldOffset, length);
  }

  void Append(DeltaOp op, std::int64_t oldOffset, std::int64_t length) {
    const auto offset = static_cast<std::uint64_t>(oldOffset);
    if (!m_script.commands.empty()) {
      DeltaCommand& last = m_script.commands.back();
      if (last.op == op && (op == DeltaOp::kLiteral || last.oldOffset + last.length == offset)) {
        last.length += static_cast<std::uint64_t>(length);
        return;
      }
    }
    m_script.commands.push_back({op, offset, static_cast<std::uint64_t>(length)});
  }

  std::span<const unsigned char> m_old;
  std::span<const unsigned char> m_new;
  DeltaScript m_script;
};

// The script of new bytes [begin, end), found on their own. The scan
// starts on the alignment that maps each new offset to the same old one.
template <typename Index>
DeltaScript MatchWindow(const CSuffixIndex<Index>& index, std::span<const unsigned char> oldData,
                        std::span<const unsigned char> newData, std::int64_t begin,
                        std::int64_t end, std::int64_t startAlignment = 0) {
  const unsigned char* oldBytes = oldData.data();
  const unsigned char* newBytes = newData.data();
  const auto oldSize = static_cast<std::int64_t>(oldData.size());
  // Whether new byte at n equals the old byte that alignment maps it to.
  const auto agrees = [&](std::int64_t n, std::int64_t alignment) {
    const std::int64_t o = n + alignment;
    return o >= 0 && o < oldSize && oldBytes[o] == newBytes[n];
  };

  CScriptBuilder builder(oldData, newData);
  std::int64_t scan = begin;
  Match match;
  std::int64_t lastScan = begin;  // where the current aligned region starts
  // and its old offset
  std::int64_t lastOld = std::clamp<std::int64_t>(begin + startAlignment, 0, oldSize);
  std::int64_t alignment = lastOld - begin;  // old minus new offset of the current alignment
  while (scan < end) {
    // How many bytes of the found match the current alignment gets right.
    std::int64_t currentScore = 0;
    scan += match.length;
    for (std::int64_t scored = scan; scan < end; ++scan) {
      const auto probe = static_cast<std::size_t>(
          std::min<std::int64_t>(end - scan, static_cast<std::int64_t>(kProbeLimit)));
      match = index.Longest(newData.subspan(static_cast<std::size_t>(scan), probe));
      for (; scored < scan + match.length; ++scored) {
        if (agrees(scored, alignment)) ++currentScore;
      }
      if ((match.length == currentScore && match.length != 0) ||
          match.length > currentScore + kSwitchMargin) {
        break;
      }
      if (agrees(scan, alignment)) --currentScore;
    }
    if (match.length == currentScore && scan != end) continue;  // still aligned: skip ahead

    // Forward from the current region's start: the longest stretch in which
    // the agreeing bytes outnumber the others the most.
    std::int64_t forward = 0;
    {
      std::int64_t same = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 0; lastScan + i < scan && lastOld + i < oldSize;) {
        if (oldBytes[lastOld + i] == newBytes[lastScan + i]) ++same;
        ++i;
        if (same * 2 - i > best * 2 - forward) {
          best = same;
          forward = i;
        }
      }
    }
    // Backward from the new match, the same way.
    std::int64_t backward = 0;
    if (scan < end) {
      std::int64_t same = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 1; scan >= lastScan + i && match.oldOffset >= i; ++i) {
        if (oldBytes[match.oldOffset - i] == newBytes[scan - i]) ++same;
        if (same * 2 - i > best * 2 - backward) {
          best = same;
          backward = i;
        }
      }
    }
    // Where both claim the same new bytes, the border goes where the bytes
    // before it agree best with the old region and those after with the new.
    if (lastScan + forward > scan - backward) {
      const std::int64_t overlap = (lastScan + forward) - (scan - backward);
      std::int64_t balance = 0;
      std::int64_t best = 0;
      std::int64_t split = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (newBytes[lastScan + forward - overlap + i] == oldBytes[lastOld + forward - overlap + i])
          ++balance;
        if (newBytes[scan - backward + i] == oldBytes[match.oldOffset - backward + i]) --balance;
        if (balance > best) {
          best = balance;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    builder.Aligned(lastScan, lastOld, forward);
    builder.Literal(lastScan + forward, (scan - backward) - (lastScan + forward));
    lastScan = scan - backward;
    lastOld = match.oldOffset - backward;
    alignment = match.oldOffset - scan;
  }
  return builder.Take();
}

// Appends part to whole, joining the commands where part's first continues
// whole's last, and frees part's memory as it goes, its pages given back:
// else the whole script would stand in memory twice.
void AppendScript(DeltaScript& whole, DeltaScript&& part) {
  whole.addBytes.insert(whole.addBytes.end(), part.addBytes.begin(), part.addBytes.end());
  platform::FreeWithPages(part.addBytes);
  whole.literalBytes.insert(whole.literalBytes.end(), part.literalBytes.begin(),
                            part.literalBytes.end());
  platform::FreeWithPages(part.literalBytes);
  auto first = part.commands.begin();
  if (first != part.commands.end() && !whole.commands.empty()) {
    DeltaCommand& last = whole.commands.back();
    if (last.op == first->op &&
        (last.op == DeltaOp::kLiteral || last.oldOffset + last.length == first->oldOffset)) {
      last.length += first->length;
      ++first;
    }
  }
  whole.commands.insert(whole.commands.end(), first, part.commands.end());
  platform::FreeWithPages(part.commands);
}

DeltaScript JoinParts(std::vector<DeltaScript>& parts);

// What the search does as each window of the new content is done, from
// any thread: the window's pages go back, and so do the blocks its script
// left freed as its vectors grew (which a thread's heap would otherwise
// keep, pages and all, beside the suffix array), and the progress hears of
// it, one call at a time.
class SearchReport {
 public:
  SearchReport(const DeltaMatchOptions& options, std::span<const unsigned char> newData)
      : m_options(options), m_new(newData) {}
  void Done(std::size_t begin, std::size_t end) {
    if (m_options.release) m_options.release(m_new.subspan(begin, end - begin));
    platform::ReturnFreedMemory();
    if (!m_options.progress) return;
    const std::lock_guard<std::mutex> guard(m_lock);
    m_searched += end - begin;
    m_options.progress(m_searched, m_new.size());
  }

 private:
  const DeltaMatchOptions& m_options;
  std::span<const unsigned char> m_new;
  std::mutex m_lock;
  std::uint64_t m_searched = 0;
};

unsigned SearchThreads(const DeltaMatchOptions& options) {
  return options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
}

template <typename Index>
DeltaScript MatchAll(std::span<const unsigned char> oldData, std::span<const unsigned char> newData,
                     const DeltaMatchOptions& options) {
  const std::size_t windowSize = std::max<std::size_t>(options.windowSize, 1);
  const std::size_t windows = (newData.size() + windowSize - 1) / windowSize;
  std::vector<DeltaScript> parts(windows);
  {
    if (options.phase) options.phase(MatchPhase::kSorting);
    const CSuffixIndex<Index> index(oldData);
    if (options.phase) options.phase(MatchPhase::kMatching);
    SearchReport report(options, newData);
    ForEachOnThreads(windows, SearchThreads(options), [&](std::size_t w) {
      const std::size_t begin = w * windowSize;
      const std::size_t end = std::min(newData.size(), begin + windowSize);
      parts[w] = MatchWindow(index, oldData, newData, static_cast<std::int64_t>(begin),
                             static_cast<std::int64_t>(end));
      report.Done(begin, end);
    });
  }
  // The array and the old content's pages leave before the parts are
  // joined: the whole script then stands beside its parts alone.
  if (options.release) options.release(oldData);
  return JoinParts(parts);
}

// The windows' scripts as one, reserved whole, so that the streams never
// stand twice in memory while a vector grows.
DeltaScript JoinParts(std::vector<DeltaScript>& parts) {
  DeltaScript script;
  std::size_t commands = 0, added = 0, literal = 0;
  for (const DeltaScript& part : parts) {
    commands += part.commands.size();
    added += part.addBytes.size();
    literal += part.literalBytes.size();
  }
  script.commands.reserve(commands);
  script.addBytes.reserve(added);
  script.literalBytes.reserve(literal);
  // What the parts left freed as they grew goes back first; each part's
  // own pages go as it is copied.
  platform::ReturnFreedMemory();
  for (DeltaScript& part : parts) AppendScript(script, std::move(part));
  return script;
}

// A rolling hash of about the last 64 bytes (each byte's value shifted out
// after 64 steps), on which content-defined anchors are chosen: the same
// bytes give the same anchors in both files wherever they moved.
constexpr std::array<std::uint64_t, 256> kGear = [] {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (std::uint64_t& value : gear) {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    value = z ^ (z >> 31);
  }
  return gear;
}();

struct Anchor {
  std::uint64_t hash;
  std::uint64_t offset;  // of the byte after the hashed ones
  bool operator<(const Anchor& other) const { return hash < other.hash; }
};

// Calls found(offset, hash) for every anchor of data: where the hash's low
// bits under mask are all zero.
// Gives each 64 MiB it passes to release, when set.
template <typename Found>
void ForEachAnchor(std::span<const unsigned char> data, std::uint64_t mask, Found&& found,
                   const DeltaMatchOptions& options) {
  constexpr std::size_t kReleaseStep = std::size_t{64} << 20;
  std::uint64_t hash = 0;
  std::size_t released = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if (i >= 64 && (hash & mask) == 0) found(i + 1, hash);
    if (options.release && i - released >= kReleaseStep) {
      options.release(data.subspan(released, i - released));
      released = i;
    }
  }
  if (options.release) options.release(data.subspan(released));
}

// Where each new window's content lies in the old content: the shift (old
// minus new offset) most of its anchors agree on, found in a table of the
// old content's anchors of at most tableBytes; nullopt for a window none
// of whose anchors is in the old content.
std::vector<std::optional<std::int64_t>> WindowShifts(std::span<const unsigned char> oldData,
                                                      std::span<const unsigned char> newData,
                                                      std::size_t newWindow,
                                                      std::uint64_t tableBytes,
                                                      const DeltaMatchOptions& options) {
  std::uint64_t spacing = 64;
  while (oldData.size() / spacing * sizeof(Anchor) > tableBytes &&
         spacing < (std::uint64_t{1} << 40))
    spacing *= 2;
  const std::uint64_t mask = spacing - 1;
  std::vector<Anchor> table;
  table.reserve(static_cast<std::size_t>(oldData.size() / spacing + 16));
  ForEachAnchor(
      oldData, mask,
      [&](std::size_t offset, std::uint64_t hash) {
        // Past the reserve, an unlucky content stops adding: the bound holds.
        if (table.size() < table.capacity()) table.push_back({hash, offset});
      },
      options);
  std::sort(table.begin(), table.end());
  const std::size_t windows = (newData.size() + newWindow - 1) / newWindow;
  std::vector<std::optional<std::int64_t>> shifts(windows);
  std::vector<std::int64_t> votes;
  std::size_t current = 0;
  const auto decide = [&] {
    if (votes.empty()) return;
    std::sort(votes.begin(), votes.end());
    std::int64_t best = votes[0];
    std::size_t bestCount = 0;
    for (std::size_t i = 0; i < votes.size();) {
      std::size_t j = i;
      while (j < votes.size() && votes[j] == votes[i]) ++j;
      if (j - i > bestCount) {
        bestCount = j - i;
        best = votes[i];
      }
      i = j;
    }
    shifts[current] = best;
    votes.clear();
  };
  ForEachAnchor(
      newData, mask,
      [&](std::size_t offset, std::uint64_t hash) {
        const std::size_t w = std::min(offset - 1, newData.size() - 1) / newWindow;
        if (w != current) {
          decide();
          current = w;
        }
        auto found = std::lower_bound(table.begin(), table.end(), Anchor{hash, 0});
        // A hash found in many places (a run of equal bytes) says little.
        for (int n = 0; found != table.end() && found->hash == hash && n < 4; ++found, ++n) {
          votes.push_back(static_cast<std::int64_t>(found->offset) -
                          static_cast<std::int64_t>(offset));
        }
      },
      options);
  decide();
  return shifts;
}

// The old content in windows of windowBytes, each half over the one
// before, one suffix array at a time. Each new window is matched against
// the old window around where its anchors say its content lies, or where
// it falls in proportion when they say nothing.
template <typename Index>
DeltaScript MatchInOldWindows(std::span<const unsigned char> oldData,
                              std::span<const unsigned char> newData,
                              const DeltaMatchOptions& options, std::size_t windowBytes,
                              std::uint64_t tableBytes) {
  const std::size_t oldSize = oldData.size();
  const std::size_t stride = std::max<std::size_t>(windowBytes / 2, 1);
  const std::size_t oldWindows = (oldSize - windowBytes + stride - 1) / stride + 1;
  // New windows of a 64th of an old one (at least 64 KiB): each has one
  // shift, so content that moved is lost only up to a new window's size
  // where it begins and ends, and most of an old window's content can
  // still be found from the new window it serves.
  const std::size_t newWindow = std::max<std::size_t>(
      std::min(std::max<std::size_t>(options.windowSize, 1),
               std::max<std::size_t>(windowBytes / 64, std::size_t{64} << 10)),
      1);
  const std::size_t windows = (newData.size() + newWindow - 1) / newWindow;
  const std::vector<std::optional<std::int64_t>> shifts =
      WindowShifts(oldData, newData, newWindow, tableBytes, options);
  // Where new window w's first byte lies in the old content.
  const auto oldStart = [&](std::size_t w) {
    const std::size_t begin = w * newWindow;
    if (shifts[w]) return static_cast<std::int64_t>(begin) + *shifts[w];
    return static_cast<std::int64_t>(static_cast<long double>(begin) *
                                     static_cast<long double>(oldSize) /
                                     static_cast<long double>(newData.size()));
  };
  std::vector<std::vector<std::size_t>> served(oldWindows);
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t begin = w * newWindow;
    const std::size_t end = std::min(newData.size(), begin + newWindow);
    const auto mapped =
        static_cast<long double>(oldStart(w)) + static_cast<long double>(end - begin) / 2;
    const long double first =
        (mapped - static_cast<long double>(windowBytes) / 2) / static_cast<long double>(stride);
    const auto k = static_cast<std::size_t>(
        std::clamp<long double>(first + 0.5L, 0, static_cast<long double>(oldWindows - 1)));
    served[k].push_back(w);
  }

  std::vector<DeltaScript> parts(windows);
  SearchReport report(options, newData);
  bool sorted = false;
  for (std::size_t k = 0; k < oldWindows; ++k) {
    if (served[k].empty()) continue;
    const std::size_t base = k * stride;
    const std::span<const unsigned char> window =
        oldData.subspan(base, std::min(windowBytes, oldSize - base));
    if (!sorted && options.phase) options.phase(MatchPhase::kSorting);
    const CSuffixIndex<Index> index(window);
    if (!sorted && options.phase) options.phase(MatchPhase::kMatching);
    sorted = true;
    const std::vector<std::size_t>& mine = served[k];
    ForEachOnThreads(mine.size(), SearchThreads(options), [&](std::size_t i) {
      const std::size_t w = mine[i];
      const std::size_t begin = w * newWindow;
      const std::size_t end = std::min(newData.size(), begin + newWindow);
      // Starts where its content is thought to lie, in the window's offsets.
      const std::int64_t mapped = oldStart(w);
      DeltaScript part = MatchWindow(
          index, window, newData, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end),
          mapped - static_cast<std::int64_t>(base) - static_cast<std::int64_t>(begin));
      for (DeltaCommand& command : part.commands) {
        if (command.op != DeltaOp::kLiteral) command.oldOffset += base;
      }
      parts[w] = std::move(part);
      report.Done(begin, end);
    });
    // The next window sorts half of it again, from the file's pages if
    // the caller dropped them meanwhile.
    if (options.release) options.release(window);
  }
  return JoinParts(parts);
}

}  // namespace

namespace {

// A quarter of the bound for the anchors, the rest for the windows. The
// anchors get at least a mebibyte, as the windows get their smallest size,
// when the bound leaves nothing.
std::uint64_t AnchorTableBytes(std::uint64_t indexMemory) {
  return std::max<std::uint64_t>(indexMemory / 4, 1 << 20);
}

}  // namespace

std::optional<std::size_t> OldWindowBytes(std::size_t oldSize, std::uint64_t indexMemory) {
  if (indexMemory == 0 || oldSize == 0) return std::nullopt;
  const std::uint64_t entry =
      oldSize <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ? 4 : 8;
  // The bucket tables of two-byte prefixes, beside the array itself.
  const std::uint64_t buckets = 2 * (std::uint64_t{1} << 16) * entry;
  if (static_cast<std::uint64_t>(oldSize) * entry + buckets <= indexMemory) return std::nullopt;
  // A window's entries are 32-bit: it is far below 2 GiB here.
  const std::uint64_t fits = indexMemory > 2 * buckets ? (indexMemory - buckets / 2) / 4 : 0;
  const auto window = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(fits, kSmallestOldWindow, std::uint64_t{1} << 30));
  if (window >= oldSize) return std::nullopt;
  return window;
}

std::optional<std::size_t> MatchedOldWindowBytes(std::size_t oldSize, std::uint64_t indexMemory) {
  const std::optional<std::size_t> window = OldWindowBytes(oldSize, indexMemory);
  if (!window) return std::nullopt;
  const std::uint64_t anchors = AnchorTableBytes(indexMemory);
  return OldWindowBytes(oldSize, indexMemory > anchors ? indexMemory - anchors : 1)
      .value_or(*window);
}

std::optional<DeltaScript> InPlaceDelta(std::span<const unsigned char> oldData,
                                        std::span<const unsigned char> newData) {
  if (oldData.size() != newData.size()) return std::nullopt;
  // Format 1's rule for joining nearby runs: a copy between two runs that
  // close costs about as many command bytes as the gap, so the section
  // stays as small as that file's chunk list.
  DeltaScript script;
  std::size_t copiedFrom = 0;
  if (!ForEachChangedRun(
          oldData, newData, kChunkMergeGap, newData.size() / 16,
          [&](std::size_t start, std::size_t length) {
            if (start > copiedFrom)
              script.commands.push_back({DeltaOp::kCopy, copiedFrom, start - copiedFrom});
            script.commands.push_back({DeltaOp::kLiteral, 0, length});
            const auto from = newData.begin() + static_cast<std::ptrdiff_t>(start);
            script.literalBytes.insert(script.literalBytes.end(), from,
                                       from + static_cast<std::ptrdiff_t>(length));
            copiedFrom = start + length;
          })) {
    return std::nullopt;
  }
  const std::size_t size = newData.size();
  if (size > copiedFrom) script.commands.push_back({DeltaOp::kCopy, copiedFrom, size - copiedFrom});
  return script;
}

DeltaScript MatchDelta(std::span<const unsigned char> oldData,
                       std::span<const unsigned char> newData, const DeltaMatchOptions& options) {
  if (newData.empty()) return {};
  if (oldData.empty()) {
    DeltaScript script;
    script.literalBytes.assign(newData.begin(), newData.end());
    script.commands.push_back({DeltaOp::kLiteral, 0, newData.size()});
    return script;
  }
  if (const std::optional<std::size_t> window =
          MatchedOldWindowBytes(oldData.size(), options.indexMemory)) {
    return MatchInOldWindows<std::int32_t>(oldData, newData, options, *window,
                                           AnchorTableBytes(options.indexMemory));
  }
  if (oldData.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return MatchAll<std::int32_t>(oldData, newData, options);
  }
  return MatchAll<std::int64_t>(oldData, newData, options);
}

}  // namespace velmora::package
