#include "patch/archive_forms.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace velmora::package {

namespace {

constexpr std::size_t kLocalHeaderSize = 30;
constexpr unsigned char kLocalSignature[4] = {'P', 'K', 3, 4};
constexpr unsigned kMethodDeflate = 8;
constexpr unsigned kFlagDataDescriptor = 8;

unsigned Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Stream {
  std::uint64_t offset = 0;
  std::uint64_t storedLength = 0;
  std::vector<unsigned char> inflated;
};

// Inflates the raw deflate stream at data[offset...]; false when there is
// none that ends within data.
bool InflateAt(std::span<const unsigned char> data, std::uint64_t offset, Stream* stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<unsigned char*>(data.data() + offset);
  const std::uint64_t left = data.size() - offset;
  z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(left, 0x7FFFFFFF));
  std::vector<unsigned char>& out = stream->inflated;
  out.clear();
  int status = Z_OK;
  while (status == Z_OK) {
    const std::size_t have = out.size();
    out.resize(have + std::max<std::size_t>(have, 1 << 16));
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(out.size() - have);
    status = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (status == Z_BUF_ERROR && z.avail_in > 0) status = Z_OK;
  }
  const std::uint64_t used = static_cast<std::uint64_t>(z.next_in - data.data()) - offset;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return false;
  stream->offset = offset;
  stream->storedLength = used;
  return true;
}

// Every deflate stream behind a local entry header, in file order. Each
// candidate header costs one attempt to inflate; a stream found is skipped
// whole, so its compressed bytes are never taken for headers.
std::vector<Stream> FindStreams(std::span<const unsigned char> data) {
  std::vector<Stream> streams;
  const unsigned char* begin = data.data();
  const unsigned char* end = begin + data.size();
  const unsigned char* at = begin;
  while (end - at >= static_cast<std::ptrdiff_t>(kLocalHeaderSize)) {
    const unsigned char* header =
        std::search(at, end, std::begin(kLocalSignature), std::end(kLocalSignature));
    if (end - header < static_cast<std::ptrdiff_t>(kLocalHeaderSize)) break;
    at = header + 4;
    const unsigned flags = Le16(header + 6);
    const unsigned method = Le16(header + 8);
    const std::uint32_t storedSize = Le32(header + 18);
    const std::uint64_t dataOffset = static_cast<std::uint64_t>(header - begin) + kLocalHeaderSize +
                                     Le16(header + 26) + Le16(header + 28);
    if (method != kMethodDeflate || dataOffset >= data.size()) continue;
    Stream stream;
    if (!InflateAt(data, dataOffset, &stream)) continue;
    // Sizes in the header must agree unless a descriptor follows the data.
    if ((flags & kFlagDataDescriptor) == 0 && storedSize != stream.storedLength) continue;
    at = begin + stream.offset + stream.storedLength;
    streams.push_back(std::move(stream));
  }
  return streams;
}

std::string_view StoredBytes(std::span<const unsigned char> data, const Stream& stream) {
  return {reinterpret_cast<const char*>(data.data() + stream.offset),
          static_cast<std::size_t>(stream.storedLength)};
}

// The parameters zlib's usual users take first: its default, the best,
// then the rest; each with both memory levels that tools use.
std::vector<DeflateParameters> Candidates() {
  std::vector<DeflateParameters> list;
  for (const int memLevel : {8, 9}) {
    for (const int level : {6, 9, 5, 4, 7, 8, 3, 2, 1}) list.push_back({level, memLevel, 15, 0});
  }
  return list;
}

// Whether zlib with parameters makes exactly stored from inflated; stops at
// the first byte that differs, so most wrong guesses cost little.
bool Rebuilds(const std::vector<unsigned char>& inflated, std::string_view stored,
              const DeflateParameters& parameters) {
  std::size_t at = 0;
  const TransformResult result =
      DeflateRange(inflated, parameters, [&](std::span<const unsigned char> piece) {
        if (piece.size() > stored.size() - at ||
            std::memcmp(piece.data(), stored.data() + at, piece.size()) != 0) {
          return false;
        }
        at += piece.size();
        return true;
      });
  return result == TransformResult::kDone && at == stored.size();
}

// Content with the given streams replaced by their inflated bytes.
std::vector<unsigned char> FormOf(std::span<const unsigned char> data,
                                  const std::vector<const Stream*>& streams) {
  std::vector<unsigned char> form;
  std::uint64_t position = 0;
  for (const Stream* stream : streams) {
    form.insert(form.end(), data.begin() + static_cast<std::ptrdiff_t>(position),
                data.begin() + static_cast<std::ptrdiff_t>(stream->offset));
    form.insert(form.end(), stream->inflated.begin(), stream->inflated.end());
    position = stream->offset + stream->storedLength;
  }
  form.insert(form.end(), data.begin() + static_cast<std::ptrdiff_t>(position), data.end());
  return form;
}

}  // namespace

std::optional<DeflateForms> FindDeflateForms(std::span<const unsigned char> oldData,
                                             std::span<const unsigned char> newData,
                                             unsigned threads) {
  std::vector<Stream> newStreams = FindStreams(newData);
  if (newStreams.empty()) return std::nullopt;
  std::vector<Stream> oldStreams = FindStreams(oldData);
  std::unordered_set<std::string_view> oldStored;
  for (const Stream& stream : oldStreams) oldStored.insert(StoredBytes(oldData, stream));

  // A stream both versions hold is matched as it is: inflating it would
  // only make the applier deflate it again.
  std::vector<std::size_t> changed;
  std::unordered_set<std::string_view> kept;
  for (std::size_t i = 0; i < newStreams.size(); ++i) {
    const std::string_view stored = StoredBytes(newData, newStreams[i]);
    if (oldStored.contains(stored)) {
      kept.insert(stored);
    } else {
      changed.push_back(i);
    }
  }
  if (changed.empty()) return std::nullopt;

  std::vector<std::optional<DeflateParameters>> found(newStreams.size());
  const std::vector<DeflateParameters> candidates = Candidates();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Streams of one archive were mostly made alike: the last parameters
    // that fitted are tried first.
    std::optional<DeflateParameters> last;
    for (std::size_t k = next++; k < changed.size(); k = next++) {
      const Stream& stream = newStreams[changed[k]];
      const std::string_view stored = StoredBytes(newData, stream);
      if (last && Rebuilds(stream.inflated, stored, *last)) {
        found[changed[k]] = last;
        continue;
      }
      for (const DeflateParameters& candidate : candidates) {
        if (last && candidate == *last) continue;
        if (Rebuilds(stream.inflated, stored, candidate)) {
          found[changed[k]] = last = candidate;
          break;
        }
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const unsigned count = static_cast<unsigned>(std::min<std::size_t>(threads, changed.size()));
    for (unsigned t = 1; t < count; ++t) workers.emplace_back(work);
    work();
  }

  DeflateForms forms;
  std::vector<const Stream*> newInflated;
  std::uint64_t growth = 0;  // new form offset minus new content offset
  for (std::size_t i = 0; i < newStreams.size(); ++i) {
    if (!found[i]) continue;
    const Stream& stream = newStreams[i];
    newInflated.push_back(&stream);
    forms.recipe.newRanges.push_back({stream.offset + growth, stream.inflated.size(), *found[i]});
    growth += stream.inflated.size() - stream.storedLength;
  }
  if (newInflated.empty()) return std::nullopt;
  std::vector<const Stream*> oldInflated;
  for (const Stream& stream : oldStreams) {
    if (kept.contains(StoredBytes(oldData, stream))) continue;
    oldInflated.push_back(&stream);
    forms.recipe.oldRanges.push_back({stream.offset, stream.storedLength, stream.inflated.size()});
  }
  forms.oldForm = FormOf(oldData, oldInflated);
  forms.newForm = FormOf(newData, newInflated);
  return forms;
}

}  // namespace velmora::package
