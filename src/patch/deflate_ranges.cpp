/*
 * Converts between stored deflate streams and their plain bytes inside larger files, driven by a
 * recipe of sorted ranges. The recipe is encoded as gaps and lengths, and decoding checks it
 * against the sizes before any file data is touched. Both directions walk the ranges with one
 * rising position: copy the bytes before a range, convert the range, move the position past it,
 * and copy the tail at the end. Output goes to write strictly in order, and what was written
 * before a failure stays written, so a result other than kDone means that the output is
 * incomplete.
 */
#include "patch/deflate_ranges.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "patch/format2/layout.h"

namespace velmora::package {

namespace {

// Both the buffer size and the step in which input reaches zlib. Changing it changes how deflate
// is fed, so recipes checked with the old step could yield other bytes. It also has to fit zlib's
// uInt counters, to which the piece lengths are cast.
constexpr std::size_t kPiece = std::size_t{1} << 20;

void Put(std::vector<unsigned char>& out, std::uint64_t value) {
  unsigned char bytes[package2::kMaxLeb128Size];
  out.insert(out.end(), bytes, package2::PutLeb128(bytes, value));
}

// Level -1, zlib's symbol for its default, is refused: a recipe has to name the actual level, as
// what the default means is up to the library.
bool InBounds(const DeflateParameters& p) {
  return p.level >= 0 && p.level <= 9 && p.memLevel >= 1 && p.memLevel <= 9 && p.windowBits >= 9 &&
         p.windowBits <= 15 && p.strategy >= 0 && p.strategy <= 4;
}

// zlib streams as RAII: the state is released on every way out.
class Inflater {
 public:
  Inflater() {
    // Negative bits select a raw stream without header or checksum. 15 is the largest window and
    // decodes streams made with any smaller one, which is why old ranges carry no window size.
    if (inflateInit2(&m_stream, -15) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&m_stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* operator->() { return &m_stream; }
  z_stream* get() { return &m_stream; }

 private:
  z_stream m_stream{};
};

class Deflater {
 public:
  // Does not throw when zlib refuses the parameters; the caller has to ask Ok() before using the
  // stream, and the destructor ends only a stream that was started.
  explicit Deflater(const DeflateParameters& p) {
    // zlib's raw deflate takes no window of 8 bits, so the bounds begin at 9.
    m_ok =
        deflateInit2(&m_stream, p.level, Z_DEFLATED, -p.windowBits, p.memLevel, p.strategy) == Z_OK;
  }
  ~Deflater() {
    if (m_ok) deflateEnd(&m_stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool Ok() const { return m_ok; }
  z_stream* get() { return &m_stream; }

 private:
  z_stream m_stream{};
  bool m_ok = false;
};

// Deflates length bytes that read hands out in pieces of kPiece; the same
// pieces for the publisher's bytes in memory and the applier's file, so
// that both feed zlib alike.
TransformResult DeflatePieces(
    std::uint64_t length, const DeflateParameters& parameters,
    const std::function<bool(std::uint64_t, std::span<unsigned char>)>& read,
    const DeltaNewWriter& write, unsigned char* in, unsigned char* out) {
  Deflater deflater(parameters);
  if (!deflater.Ok()) return TransformResult::kInvalid;
  z_stream* z = deflater.get();
  std::uint64_t at = 0;
  for (;;) {
    // A length of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB. A length of 0 still makes one round
    // with n = 0, which skips the read and writes a valid empty stream.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - at));
    if (n > 0 && !read(at, {in, n})) return TransformResult::kReadFailed;
    at += n;
    // Z_FINISH comes with the last bytes themselves, not in an extra empty call: at exactly 2 MiB
    // the second piece already finishes the stream.
    const int flush = at == length ? Z_FINISH : Z_NO_FLUSH;
    z->next_in = in;
    z->avail_in = static_cast<uInt>(n);
    int status = Z_OK;
    do {
      z->next_out = out;
      z->avail_out = static_cast<uInt>(kPiece);
      status = deflate(z, flush);
      // Z_BUF_ERROR is not a failure here: it only says that a repeated call had nothing left to
      // do, as when the previous one filled the buffer exactly.
      if (status == Z_STREAM_ERROR) return TransformResult::kInvalid;
      const std::size_t made = kPiece - z->avail_out;
      if (made > 0 && !write({out, made})) return TransformResult::kWriteFailed;
    } while (z->avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    if (flush == Z_FINISH) return TransformResult::kDone;
  }
}

// Copies [from, to) of a content read through read to write.
TransformResult CopyRange(std::uint64_t from, std::uint64_t to, const DeltaOldReader& read,
                          const DeltaNewWriter& write, unsigned char* buffer) {
  while (from < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - from));
    if (!read(from, {buffer, n})) return TransformResult::kReadFailed;
    if (!write({buffer, n})) return TransformResult::kWriteFailed;
    from += n;
  }
  return TransformResult::kDone;
}

}  // namespace

std::vector<unsigned char> EncodeDeflateRecipe(const DeflateRecipe& recipe) {
  std::vector<unsigned char> out;
  Put(out, recipe.oldRanges.size());
  std::uint64_t end = 0;
  for (const OldDeflateRange& range : recipe.oldRanges) {
    // Offsets are stored as the gap since the previous range's end: ranges at 100 (50 bytes
    // stored) and 180 give gaps 100 and 30. The ranges must be sorted and must not overlap, or the
    // unsigned subtraction wraps.
    Put(out, range.offset - end);
    Put(out, range.storedLength);
    Put(out, range.inflatedLength);
    end = range.offset + range.storedLength;
  }
  Put(out, recipe.newRanges.size());
  end = 0;
  for (const NewDeflateRange& range : recipe.newRanges) {
    Put(out, range.offset - end);
    Put(out, range.inflatedLength);
    Put(out, static_cast<std::uint64_t>(range.parameters.level));
    Put(out, static_cast<std::uint64_t>(range.parameters.memLevel));
    Put(out, static_cast<std::uint64_t>(range.parameters.windowBits));
    Put(out, static_cast<std::uint64_t>(range.parameters.strategy));
    end = range.offset + range.inflatedLength;
  }
  return out;
}

std::optional<DeflateRecipe> DecodeDeflateRecipe(std::span<const unsigned char> bytes,
                                                 std::uint64_t oldSize, std::uint64_t oldFormSize,
                                                 std::uint64_t newFormSize) {
  const unsigned char* at = bytes.data();
  const unsigned char* end = bytes.data() + bytes.size();
  bool ok = true;
  // A failed read yields 0 and leaves ok false for good, so several fields can be taken in a row
  // and checked once, before their values are used.
  const auto take = [&]() -> std::uint64_t {
    const std::optional<std::uint64_t> value = package2::TakeLeb128(&at, end);
    if (!value) ok = false;
    return value.value_or(0);
  };
  // A range costs at least three bytes of recipe, so no count can ask for
  // more entries than the bytes hold.
  DeflateRecipe recipe;
  const std::uint64_t oldCount = take();
  if (!ok || oldCount > bytes.size() / 3) return std::nullopt;
  std::uint64_t position = 0;
  std::uint64_t formSize = oldSize;
  for (std::uint64_t i = 0; i < oldCount; ++i) {
    OldDeflateRange range;
    const std::uint64_t gap = take();
    range.storedLength = take();
    range.inflatedLength = take();
    // position never exceeds oldSize, and each subtraction follows the test that keeps it from
    // wrapping; adding gap and length instead could overflow. With oldSize 1000, position 150 and
    // gap 30, at most 820 stored bytes are accepted.
    if (!ok || gap > oldSize - position || range.storedLength == 0 ||
        range.storedLength > oldSize - position - gap) {
      return std::nullopt;
    }
    range.offset = position + gap;
    position = range.offset + range.storedLength;
    // Swaps the stored length for the inflated one: 1000 bytes with a range of 50 that inflates to
    // 200 make a form of 1150. The subtraction cannot wrap, since formSize still counts all
    // installed bytes not yet passed.
    formSize -= range.storedLength;
    if (range.inflatedLength > std::numeric_limits<std::uint64_t>::max() - formSize) {
      return std::nullopt;
    }
    formSize += range.inflatedLength;
    recipe.oldRanges.push_back(range);
  }
  if (formSize != oldFormSize) return std::nullopt;
  const std::uint64_t newCount = take();
  // Six fields of at least one byte each: a recipe of 60 bytes cannot claim more than 10 new
  // ranges.
  if (!ok || newCount > bytes.size() / 6) return std::nullopt;
  position = 0;
  for (std::uint64_t i = 0; i < newCount; ++i) {
    NewDeflateRange range;
    const std::uint64_t gap = take();
    range.inflatedLength = take();
    const std::uint64_t level = take();
    const std::uint64_t memLevel = take();
    const std::uint64_t windowBits = take();
    const std::uint64_t strategy = take();
    // The upper bounds are tested on the 64-bit values, before the casts to int could turn a huge
    // number into a small, valid-looking one. InBounds then adds the lower bounds, such as
    // windowBits of at least 9.
    if (!ok || gap > newFormSize - position ||
        range.inflatedLength > newFormSize - position - gap || level > 9 || memLevel > 9 ||
        windowBits > 15 || strategy > 4) {
      return std::nullopt;
    }
    range.parameters = {static_cast<int>(level), static_cast<int>(memLevel),
                        static_cast<int>(windowBits), static_cast<int>(strategy)};
    if (!InBounds(range.parameters)) return std::nullopt;
    range.offset = position + gap;
    position = range.offset + range.inflatedLength;
    recipe.newRanges.push_back(range);
  }
  // Bytes left over after the last range make the whole recipe invalid.
  if (at != end) return std::nullopt;
  return recipe;
}

TransformResult MakeOldForm(const DeflateRecipe& recipe, std::uint64_t oldSize,
                            const DeltaOldReader& readOld, const DeltaNewWriter& write) {
  const auto in = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  const auto out = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  std::uint64_t position = 0;
  for (const OldDeflateRange& range : recipe.oldRanges) {
    // Checked again because a recipe can also be built by hand, without DecodeDeflateRecipe; the
    // unsigned arithmetic below relies on it.
    if (range.offset < position || range.offset > oldSize ||
        range.storedLength > oldSize - range.offset) {
      return TransformResult::kInvalid;
    }
    if (TransformResult r = CopyRange(position, range.offset, readOld, write, in.get());
        r != TransformResult::kDone) {
      return r;
    }
    // Each range is a stream of its own, so it starts with a fresh state and an empty window.
    Inflater inflater;
    std::uint64_t read = 0;
    std::uint64_t made = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      if (inflater->avail_in == 0) {
        // Stored bytes used up before the stream's end: not one stream.
        if (read == range.storedLength) return TransformResult::kInvalid;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, range.storedLength - read));
        if (!readOld(range.offset + read, {in.get(), n})) return TransformResult::kReadFailed;
        read += n;
        inflater->next_in = in.get();
        inflater->avail_in = static_cast<uInt>(n);
      }
      inflater->next_out = out.get();
      inflater->avail_out = static_cast<uInt>(kPiece);
      status = inflate(inflater.get(), Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) return TransformResult::kInvalid;
      const std::size_t n = kPiece - inflater->avail_out;
      // Tested before writing, so a stream that expands beyond its declared length is stopped
      // without passing on the excess.
      if (n > range.inflatedLength - made) return TransformResult::kInvalid;
      made += n;
      if (n > 0 && !write({out.get(), n})) return TransformResult::kWriteFailed;
    }
    // The stream must end exactly where the range does, with its length.
    if (inflater->avail_in != 0 || read != range.storedLength || made != range.inflatedLength) {
      return TransformResult::kInvalid;
    }
    position = range.offset + range.storedLength;
  }
  return CopyRange(position, oldSize, readOld, write, in.get());
}

TransformResult MakeNewContent(const DeflateRecipe& recipe, std::uint64_t newFormSize,
                               const DeltaOldReader& readForm, const DeltaNewWriter& write) {
  const auto in = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  const auto out = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  std::uint64_t position = 0;
  for (const NewDeflateRange& range : recipe.newRanges) {
    if (range.offset < position || range.offset > newFormSize ||
        range.inflatedLength > newFormSize - range.offset) {
      return TransformResult::kInvalid;
    }
    if (TransformResult r = CopyRange(position, range.offset, readForm, write, in.get());
        r != TransformResult::kDone) {
      return r;
    }
    const std::uint64_t start = range.offset;
    // DeflatePieces counts from 0 within the range; this shifts its offsets to positions in the
    // form.
    const auto read = [&](std::uint64_t at, std::span<unsigned char> piece) {
      return readForm(start + at, piece);
    };
    if (TransformResult r =
            DeflatePieces(range.inflatedLength, range.parameters, read, write, in.get(), out.get());
        r != TransformResult::kDone) {
      return r;
    }
    position = range.offset + range.inflatedLength;
  }
  return CopyRange(position, newFormSize, readForm, write, in.get());
}

TransformResult DeflateRange(std::span<const unsigned char> bytes,
                             const DeflateParameters& parameters, const DeltaNewWriter& write) {
  // These parameters come straight from the caller and have not been through the recipe parser's
  // checks.
  if (!InBounds(parameters)) return TransformResult::kInvalid;
  const auto in = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  const auto out = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
  const auto read = [&](std::uint64_t at, std::span<unsigned char> piece) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), piece.size(), piece.begin());
    return true;
  };
  return DeflatePieces(bytes.size(), parameters, read, write, in.get(), out.get());
}

}  // namespace velmora::package
