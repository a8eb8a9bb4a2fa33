#include "patch/format2/reader.h"

#include <sodium.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "install/game_folder.h"
#include "patch/content_transform.h"
#include "patch/piped_hash.h"
#include "patch/package2_signature.h"
#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "patch/section_name.h"
#include "platform/file.h"
#include "platform/temporary_file.h"

namespace velmora {

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

std::uint32_t Le32(const unsigned char* p) { return package::ReadLe32(p); }

}  // namespace

Package2File::~Package2File() = default;

std::unique_ptr<Package2File> Package2File::Open(const std::string& path, const std::string& name,
                                                 std::optional<PackedVersion> expected,
                                                 PackageError* error) {
  const auto fail = [&](PackageErrorKind kind, platform::SystemError system = {}) {
    *error = PackageError{kind, name, path, system};
    return nullptr;
  };
  std::unique_ptr<Package2File> package(new Package2File());
  platform::SystemError openError;
  package->m_file = platform::ReadAtFile::Open(path, &openError);
  if (!package->m_file) return fail(PackageErrorKind::kCannotOpenPackage, openError);
  unsigned char* header = package->m_headerBytes;
  if (package->m_file->ReadAt(0, header, package2::kHeaderSize) != package2::kHeaderSize) {
    return fail(PackageErrorKind::kShortHeader, package->m_file->LastError());
  }
  if (Le32(header) != package2::kMagic) return fail(PackageErrorKind::kNotPackage);
  Package2Header& parsed = package->m_header;
  parsed.version = PackedVersion(Le32(header + package2::kVersionOffset));
  if (expected && parsed.version != *expected) return fail(PackageErrorKind::kWrongVersion);
  parsed.compression = Le32(header + package2::kCompressionOffset);
  if ((parsed.compression != package2::kCompressionZstd &&
       parsed.compression != package2::kCompressionXz) ||
      Le32(header + package2::kFlagsOffset) != 0) {
    return fail(PackageErrorKind::kNotPackage);
  }
  parsed.bodySize = package2::ReadLe64(header + package2::kBodySizeOffset);
  parsed.compressedSize = package2::ReadLe64(header + package2::kCompressedSizeOffset);

  const std::optional<std::uint64_t> length = package->m_file->Length();
  if (!length) return fail(PackageErrorKind::kShortBody, package->m_file->LastError());
  if (parsed.compressedSize > *length - package2::kHeaderSize) {
    return fail(PackageErrorKind::kNotPackage);
  }
  // The block is looked for in the file's last bytes only; what it says
  // must agree with the header's sizes, so nothing can hide between the
  // body and the block.
  const std::uint64_t signedLength = package2::kHeaderSize + parsed.compressedSize;
  const std::size_t tailLength =
      static_cast<std::size_t>(std::min<std::uint64_t>(*length, signature::kBlockSize));
  std::uint8_t tail[signature::kBlockSize];
  if (package->m_file->ReadAt(*length - tailLength, tail, tailLength) != tailLength) {
    return fail(PackageErrorKind::kShortBody, package->m_file->LastError());
  }
  const BlockSearch found = FindSignatureBlock(std::span<const std::uint8_t>(tail, tailLength));
  if (*length == signedLength) {
    package->m_block.state = BlockState::kNone;
  } else if (*length - signedLength == signature::kBlockSize && found.state != BlockState::kNone) {
    // A damaged block is kept as such: a keyed reader refuses it for its
    // signature, one without keys as a file that does not end where its
    // header says.
    package->m_block = found;
  } else {
    return fail(PackageErrorKind::kNotPackage);
  }
  package->m_block.signedLength = static_cast<std::size_t>(signedLength);
  return package;
}

std::size_t Package2File::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  return m_file->ReadAt(offset, buffer, n);
}

bool Package2File::Digest(PrehashedMessage& message, Hash2* fileHash) {
  // Beside the signature's own hash.
  PipedHash hash(SignedLength());
  const std::unique_ptr<unsigned char[]> buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kReadPiece);
  const std::uint64_t total = SignedLength();
  for (std::uint64_t at = 0; at < total;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, total - at));
    if (m_file->ReadAt(at, buffer.get(), want) != want) return false;
    message.Update({buffer.get(), want});
    hash.Update(buffer.get(), want);
    at += want;
  }
  *fileHash = hash.Final();
  return true;
}

// The body's bytes, decoded from the compressed bytes read in pieces. The
// decoder's window (zstd) or memory (xz) is capped, so a frame asking for
// more is an error and memory stays bounded whatever the package says.
struct Package2Reader::Stream {
  Package2File& file;
  std::function<void(std::uint64_t)> progress;
  Package2Body* keep = nullptr;
  const Package2Body* replay = nullptr;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> decoder{ZSTD_createDStream(),
                                                                     ZSTD_freeDStream};
  std::unique_ptr<unsigned char[]> input;
  std::size_t inputCapacity = ZSTD_DStreamInSize();
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::uint64_t readFrom = package2::kHeaderSize;  // next compressed byte to read
  std::uint64_t produced = 0;                      // body bytes handed out
  std::uint64_t decoded = 0;                       // body bytes decoded
  static constexpr std::size_t kAheadSize = std::size_t{1} << 16;
  std::unique_ptr<unsigned char[]> ahead =
      std::make_unique_for_overwrite<unsigned char[]>(kAheadSize);
  std::size_t aheadAt = 0;  // ahead[aheadAt, aheadEnd) decoded, not handed out
  std::size_t aheadEnd = 0;
  std::size_t lastResult = 1;  // 0: a frame ended exactly here
  // The file's hash, beside the decoding; none for a kept body.
  PipedHash hash;
  bool xz = false;
  lzma_stream xzDecoder = LZMA_STREAM_INIT;

  Stream(Package2File& f, std::function<void(std::uint64_t)> p, Package2Body* k,
         const Package2Body* r)
      : file(f), progress(std::move(p)), keep(k), replay(r), hash(r ? 0 : f.SignedLength()) {
    if (!decoder) throw std::bad_alloc();
    xz = file.Header().compression == package2::kCompressionXz;
    if (xz && !replay &&
        lzma_stream_decoder(&xzDecoder, package2::kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
      throw std::bad_alloc();
    }
    if (sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, package2::kWindowLog);
    input = std::make_unique_for_overwrite<unsigned char[]>(inputCapacity);
    in.src = input.get();
    hash.Update(file.HeaderBytes(), package2::kHeaderSize);
  }

  ~Stream() { lzma_end(&xzDecoder); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint64_t CompressedEnd() const { return file.SignedLength(); }

  // One step of the body's decoder from in to target; lastResult becomes
  // 0 where a zstd frame or the last xz stream ended.
  std::optional<PackageErrorKind> Decode(ZSTD_outBuffer& target) {
    if (!xz) {
      const std::size_t result = ZSTD_decompressStream(decoder.get(), &target, &in);
      if (ZSTD_isError(result)) return PackageErrorKind::kZstdFailed;
      lastResult = result;
      return std::nullopt;
    }
    xzDecoder.next_in = static_cast<const std::uint8_t*>(in.src) + in.pos;
    xzDecoder.avail_in = in.size - in.pos;
    xzDecoder.next_out = static_cast<std::uint8_t*>(target.dst) + target.pos;
    xzDecoder.avail_out = target.size - target.pos;
    // The streams end with the compressed body; only then may the decoder
    // say that the last one is complete.
    const bool last = readFrom == CompressedEnd();
    const lzma_ret status = lzma_code(&xzDecoder, last ? LZMA_FINISH : LZMA_RUN);
    in.pos = in.size - xzDecoder.avail_in;
    target.pos = target.size - xzDecoder.avail_out;
    if (status == LZMA_STREAM_END) {
      lastResult = 0;
      return std::nullopt;
    }
    if (status != LZMA_OK) return PackageErrorKind::kZstdFailed;
    lastResult = 1;
    return std::nullopt;
  }

  // The next piece of the compressed body into the decoder's input, hashed
  // as it is read; called only when the input is used up and some is left.
  std::optional<PackageErrorKind> Refill() {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(inputCapacity, CompressedEnd() - readFrom));
    if (file.ReadAt(readFrom, input.get(), want) != want) return PackageErrorKind::kShortBody;
    hash.Update(input.get(), want);
    readFrom += want;
    in.size = want;
    in.pos = 0;
    return std::nullopt;
  }

  // Decodes exactly n body bytes into out; the kind of failure otherwise.
  std::optional<PackageErrorKind> DecodeInto(unsigned char* out, std::size_t n) {
    if (replay) {
      if (!replay->ReadAt(decoded, out, n)) return PackageErrorKind::kShortBody;
      decoded += n;
      // Told as the share of the compressed body these bytes stand for.
      const std::uint64_t bodySize = file.Header().bodySize;
      if (progress && bodySize > 0) {
        progress(static_cast<std::uint64_t>(
            static_cast<long double>(decoded) / static_cast<long double>(bodySize) *
            static_cast<long double>(file.Header().compressedSize)));
      }
      return std::nullopt;
    }
    ZSTD_outBuffer target{out, n, 0};
    while (target.pos < target.size) {
      if (in.pos == in.size) {
        if (readFrom == CompressedEnd()) return PackageErrorKind::kZstdLengthMismatch;
        if (std::optional<PackageErrorKind> failure = Refill()) return failure;
        if (progress) progress(readFrom - package2::kHeaderSize);
      }
      if (std::optional<PackageErrorKind> failure = Decode(target)) return failure;
      if (xz && lastResult == 0 && target.pos < target.size) {
        return PackageErrorKind::kZstdLengthMismatch;
      }
    }
    decoded += n;
    if (keep) keep->Append(out, n);
    return std::nullopt;
  }

  // Fills out[0, n) with body bytes; the kind of failure otherwise. Short
  // reads (a section's fields, a delta's literals, which come a few bytes
  // at a time by the million) are served from a piece decoded ahead; long
  // ones are decoded straight into out.
  std::optional<PackageErrorKind> Read(unsigned char* out, std::size_t n) {
    const std::uint64_t bodySize = file.Header().bodySize;
    if (n > bodySize - produced) return PackageErrorKind::kZstdLengthMismatch;
    while (n > 0) {
      if (aheadAt == aheadEnd) {
        if (n >= kAheadSize) {
          if (std::optional<PackageErrorKind> failure = DecodeInto(out, n)) return failure;
          produced += n;
          return std::nullopt;
        }
        // Never decoded past the body's declared end, which Finish checks.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kAheadSize, bodySize - decoded));
        if (std::optional<PackageErrorKind> failure = DecodeInto(ahead.get(), want)) {
          return failure;
        }
        aheadAt = 0;
        aheadEnd = want;
      }
      const std::size_t take = std::min(n, aheadEnd - aheadAt);
      std::memcpy(out, ahead.get() + aheadAt, take);
      aheadAt += take;
      out += take;
      n -= take;
      produced += take;
    }
    return std::nullopt;
  }

  // At the body's declared end: the decoder must have nothing more to give
  // and every compressed byte must have been read.
  std::optional<PackageErrorKind> Finish(Hash2* fileHash) {
    if (produced != file.Header().bodySize || decoded != produced) {
      return PackageErrorKind::kZstdLengthMismatch;
    }
    if (replay) {
      // The pass that kept the body checked its end and hashed the file.
      *fileHash = replay->m_fileHash;
      if (progress) progress(file.Header().compressedSize);
      return std::nullopt;
    }
    unsigned char extra;
    for (;;) {
      ZSTD_outBuffer target{&extra, 1, 0};
      if (in.pos == in.size && readFrom < CompressedEnd()) {
        if (std::optional<PackageErrorKind> failure = Refill()) return failure;
      }
      if (in.pos == in.size && lastResult == 0) break;
      if (xz) {
        if (std::optional<PackageErrorKind> failure = Decode(target)) return failure;
        if (target.pos > 0) return PackageErrorKind::kZstdLengthMismatch;
        // Input left after the decoder's end is no xz stream.
        if (lastResult == 0 && (in.pos != in.size || readFrom != CompressedEnd())) {
          return PackageErrorKind::kZstdFailed;
        }
        if (lastResult != 0 && in.pos == in.size && readFrom == CompressedEnd() &&
            xzDecoder.avail_out != 0) {
          // Everything read and handed to the decoder without an end.
          const lzma_ret status = lzma_code(&xzDecoder, LZMA_FINISH);
          if (status != LZMA_STREAM_END) return PackageErrorKind::kZstdFailed;
          lastResult = 0;
        }
        continue;
      }
      if (in.pos == in.size && readFrom == CompressedEnd()) {
        // The last frame is incomplete, unless the decoder still holds
        // output of it, which would be bytes beyond Body size.
        const std::size_t result = ZSTD_decompressStream(decoder.get(), &target, &in);
        if (ZSTD_isError(result)) return PackageErrorKind::kZstdFailed;
        if (target.pos > 0) return PackageErrorKind::kZstdLengthMismatch;
        if (result != 0) return PackageErrorKind::kZstdFailed;
        lastResult = 0;
        break;
      }
      const std::size_t result = ZSTD_decompressStream(decoder.get(), &target, &in);
      if (ZSTD_isError(result)) return PackageErrorKind::kZstdFailed;
      if (target.pos > 0) return PackageErrorKind::kZstdLengthMismatch;
      lastResult = result;
    }
    *fileHash = hash.Final();
    if (keep) keep->Finish(*fileHash);
    if (progress) progress(readFrom - package2::kHeaderSize);
    return std::nullopt;
  }
};

std::optional<package::DeltaCommand> DeltaCommandCursor::Next() {
  if (m_at == m_end) return std::nullopt;
  const auto op = static_cast<package::DeltaOp>(*m_at++);
  package::DeltaCommand command;
  command.op = op;
  if (op == package::DeltaOp::kCopy || op == package::DeltaOp::kAdd) {
    const std::optional<std::uint64_t> seek = package2::TakeLeb128(&m_at, m_end);
    if (!seek) return std::nullopt;
    m_position += static_cast<std::uint64_t>(package2::Unzigzag(*seek));
    command.oldOffset = m_position;
  } else if (op != package::DeltaOp::kLiteral) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> length = package2::TakeLeb128(&m_at, m_end);
  if (!length) return std::nullopt;
  command.length = *length;
  if (op != package::DeltaOp::kLiteral) m_position += *length;
  return command;
}

Package2Reader::Package2Reader(Package2File& file, std::function<void(std::uint64_t)> progress,
                               Package2Body* keep)
    : m_stream(std::make_unique<Stream>(file, std::move(progress), keep, nullptr)) {}

Package2Reader::Package2Reader(Package2File& file, const Package2Body& body,
                               std::function<void(std::uint64_t)> progress)
    : m_stream(std::make_unique<Stream>(file, std::move(progress), nullptr, &body)) {}

Package2Body::Package2Body(std::uint64_t size, std::unique_ptr<platform::TemporaryFile> file)
    : m_size(size), m_file(std::move(file)) {
  m_bytes.reserve(m_file ? kReadPiece : static_cast<std::size_t>(size));
}

Package2Body::~Package2Body() = default;

std::unique_ptr<Package2Body> Package2Body::Make(const Package2File& file,
                                                 const std::string& folder) {
  const std::uint64_t size = file.Header().bodySize;
  std::unique_ptr<platform::TemporaryFile> spill;
  if (size > kInMemory) {
    spill = platform::TemporaryFile::Create(folder, ".velmora-body-");
    if (!spill) return nullptr;
  }
  return std::unique_ptr<Package2Body>(new Package2Body(size, std::move(spill)));
}

void Package2Body::Append(const unsigned char* bytes, std::size_t n) {
  if (m_failed) return;
  // More than the header's size is never decoded, but a body is never
  // trusted to be what it claims before its end is checked.
  if (n > m_size - m_kept) {
    m_failed = true;
    return;
  }
  m_kept += n;
  if (!m_file) {
    m_bytes.insert(m_bytes.end(), bytes, bytes + n);
    return;
  }
  // Written in large pieces: the body comes a few bytes at a time.
  while (n > 0) {
    const std::size_t take = std::min(n, kReadPiece - m_bytes.size());
    m_bytes.insert(m_bytes.end(), bytes, bytes + take);
    bytes += take;
    n -= take;
    if (m_bytes.size() == kReadPiece && !Flush()) return;
  }
}

bool Package2Body::Flush() {
  if (!m_file->Append(m_bytes.data(), m_bytes.size())) {
    m_failed = true;
    return false;
  }
  m_bytes.clear();
  return true;
}

void Package2Body::Finish(const Hash2& fileHash) {
  if (m_failed || m_kept != m_size || (m_file && !Flush())) return;
  if (m_file) m_bytes = {};
  m_fileHash = fileHash;
  m_complete = true;
}

bool Package2Body::ReadAt(std::uint64_t offset, unsigned char* out, std::size_t n) const {
  if (!m_complete || offset > m_size || n > m_size - offset) return false;
  if (!m_file) {
    std::memcpy(out, m_bytes.data() + offset, n);
    return true;
  }
  return m_file->ReadAt(offset, out, n) == n;
}

Package2Reader::~Package2Reader() = default;

bool Package2Reader::Fail(PackageErrorKind kind) {
  if (!m_failure) m_failure = kind;
  m_state = State::kEnded;
  return false;
}

bool Package2Reader::Take(void* out, std::size_t n) {
  if (m_failure) return false;
  if (const std::optional<PackageErrorKind> kind =
          m_stream->Read(static_cast<unsigned char*>(out), n)) {
    // A body that ends before its structure does is a broken layout, also
    // when the header's size says so.
    return Fail(*kind == PackageErrorKind::kZstdLengthMismatch ? PackageErrorKind::kInvalidSection
                                                               : *kind);
  }
  return true;
}

bool Package2Reader::SkipSection() {
  if (m_state == State::kFile) {
    unsigned char buffer[16384];
    while (m_left > 0) {
      if (ReadContent(buffer, sizeof buffer) == 0) return false;
    }
    return true;
  }
  if (m_state == State::kDelta) {
    DeltaBlock block;
    bool end = false;
    while (NextBlock(&block, &end)) {
    }
    return end;
  }
  return !m_failure;
}

bool Package2Reader::NextSection(Section2* section, bool* end) {
  *end = false;
  if (m_state == State::kEnded) return false;
  if (!SkipSection()) return false;
  unsigned char fixed[8];
  if (!Take(fixed, 4)) return false;
  const std::uint32_t tag = Le32(fixed);
  if (tag == package2::kTagEnd) {
    std::sort(m_nameDigests.begin(), m_nameDigests.end());
    if (std::adjacent_find(m_nameDigests.begin(), m_nameDigests.end()) != m_nameDigests.end()) {
      return Fail(PackageErrorKind::kInvalidSection);
    }
    // Nothing may follow the terminating tag: the body ends here.
    if (const std::optional<PackageErrorKind> kind = m_stream->Finish(&m_fileHash)) {
      return Fail(*kind == PackageErrorKind::kZstdLengthMismatch ? PackageErrorKind::kInvalidSection
                                                                 : *kind);
    }
    m_state = State::kEnded;
    *end = true;
    return false;
  }
  if (tag != package2::kTagFile && tag != package2::kTagDelta && tag != package2::kTagTransformed) {
    return Fail(PackageErrorKind::kInvalidSection);
  }
  if (!Take(fixed, 4)) return false;
  const std::uint32_t nameLength = Le32(fixed);
  if (nameLength < 2 || nameLength > package2::kMaxNameLength) {
    return Fail(PackageErrorKind::kInvalidSection);
  }
  std::string raw(nameLength, '\0');
  if (!Take(raw.data(), nameLength)) return false;
  if (raw.back() != '\0' || raw.find('\0') != nameLength - 1) {
    return Fail(PackageErrorKind::kInvalidSection);
  }
  raw.pop_back();
  std::string name = platform::PackageNameToUtf8(raw);
  if (CheckSectionName(name)) return Fail(PackageErrorKind::kInvalidSection);
  m_nameBytes += nameLength;
  if (++m_sectionCount > package2::kMaxSections || m_nameBytes > package2::kMaxNameBytes) {
    return Fail(PackageErrorKind::kInvalidSection);
  }
  // Two spellings of one file would build one temporary file over the
  // other. Only a digest of each Name's same-file form is kept, so that the
  // check costs a few bytes a section.
  const std::string key = GameFolder::SameFileKey(name, GameFolder::ThisSystem());
  NameDigest digest;
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  m_nameDigests.push_back(digest);

  Section2 parsed;
  parsed.tag = tag;
  parsed.name = std::move(name);
  if (tag != package2::kTagFile) {
    if (!Take(fixed, 8)) return false;
    parsed.oldSize = package2::ReadLe64(fixed);
    if (!Take(parsed.oldHash.data(), parsed.oldHash.size())) return false;
  }
  if (!Take(fixed, 8)) return false;
  parsed.newSize = package2::ReadLe64(fixed);
  if (!Take(parsed.newHash.data(), parsed.newHash.size())) return false;
  m_blockOldSize = parsed.oldSize;
  m_blockNewSize = parsed.newSize;
  if (tag == package2::kTagTransformed) {
    if (!Take(fixed, 4)) return false;
    parsed.transform = Le32(fixed);

    if (!Take(fixed, 8)) return false;
    parsed.oldFormSize = package2::ReadLe64(fixed);
    if (!Take(fixed, 8)) return false;
    parsed.newFormSize = package2::ReadLe64(fixed);
    if (!Take(parsed.newFormHash.data(), parsed.newFormHash.size())) return false;
    if (!Take(fixed, 4)) return false;
    const std::uint32_t recipeLength = Le32(fixed);
    if (recipeLength > package2::kMaxRecipe) return Fail(PackageErrorKind::kInvalidSection);
    parsed.recipe.resize(recipeLength);
    if (!Take(parsed.recipe.data(), recipeLength)) return false;
    // The kind, and everything about the recipe that needs no installed file.
    if (!package::ContentTransform::Make(parsed.transform, parsed.recipe, parsed.oldSize,
                                         parsed.oldFormSize, parsed.newSize, parsed.newFormSize)) {
      return Fail(PackageErrorKind::kInvalidSection);
    }
    m_blockOldSize = parsed.oldFormSize;
    m_blockNewSize = parsed.newFormSize;
  }
  // Content cannot be longer than the body that carries it; checked now so
  // that a huge size fails here and not after a long read.
  if (tag == package2::kTagFile &&
      parsed.newSize > m_stream->file.Header().bodySize - m_stream->produced) {
    return Fail(PackageErrorKind::kInvalidSection);
  }

  m_section = parsed;
  m_state = tag == package2::kTagFile ? State::kFile : State::kDelta;
  m_left = parsed.newSize;
  m_range = package::DeltaRangeCheck(m_blockOldSize, m_blockNewSize, 0, 0);
  m_oldPosition = 0;
  m_literalLeft = 0;
  *section = std::move(parsed);
  return true;
}

std::size_t Package2Reader::ReadContent(unsigned char* buffer, std::size_t n) {
  if (m_state != State::kFile) return 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_left));
  if (take == 0 || !Take(buffer, take)) return 0;
  m_left -= take;
  if (m_left == 0) m_state = State::kBetween;
  return take;
}

bool Package2Reader::ReadLiteral(unsigned char* buffer, std::size_t n) {
  if (m_state != State::kDelta || n > m_literalLeft) return Fail(PackageErrorKind::kInvalidSection);
  if (!Take(buffer, n)) return false;
  m_literalLeft -= n;
  return true;
}

bool Package2Reader::NextBlock(DeltaBlock* block, bool* end) {
  *end = false;
  if (m_state != State::kDelta) return false;
  // Literal bytes the caller left unread are skipped.
  unsigned char skip[16384];
  while (m_literalLeft > 0) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof skip, m_literalLeft));
    if (!ReadLiteral(skip, take)) return false;
  }
  unsigned char fixed[package2::kBlockHeaderSize];
  if (!Take(fixed, 4)) return false;
  const std::uint32_t count = Le32(fixed);
  if (count == 0) {
    if (m_range.Written() != m_blockNewSize) return Fail(PackageErrorKind::kInvalidSection);
    m_state = State::kBetween;
    *end = true;
    return false;
  }
  block->frame.reset();
  block->frameBytes.clear();
  if (count == package2::kFrameMarker) return NextFrame(block);
  if (!Take(fixed + 4, package2::kBlockHeaderSize - 4)) return false;
  const std::uint32_t addLength = Le32(fixed + 4);
  const std::uint32_t literalLength = Le32(fixed + 8);
  const std::uint32_t commandLength = Le32(fixed + 12);
  if (addLength > package2::kMaxBlockStream || literalLength > package2::kMaxBlockStream ||
      commandLength > package2::kMaxBlockStream || commandLength < 2 || count > commandLength / 2) {
    return Fail(PackageErrorKind::kInvalidSection);
  }
  block->commands.resize(commandLength);
  if (!Take(block->commands.data(), commandLength)) return false;
  block->count = count;
  block->oldPosition = m_oldPosition;
  block->literalLength = literalLength;

  // Every command is held to the language's range rule before the block is
  // handed out, and the block's streams must be used up exactly.
  package::DeltaRangeCheck range = m_range;
  range.AllowStreams(addLength, literalLength);
  const std::uint64_t addsBefore = range.Added();
  const std::uint64_t literalsBefore = range.Literal();
  DeltaCommandCursor cursor(*block);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::optional<package::DeltaCommand> command = cursor.Next();
    if (!command || !range.Take(*command)) return Fail(PackageErrorKind::kInvalidSection);
  }
  // Exactly count commands in the command bytes, and both streams used up.
  if (!cursor.AtEnd() || range.Added() - addsBefore != addLength ||
      range.Literal() - literalsBefore != literalLength) {
    return Fail(PackageErrorKind::kInvalidSection);
  }

  block->addBytes.resize(addLength);
  if (!Take(block->addBytes.data(), addLength)) return false;
  m_range = range;
  m_oldPosition = cursor.OldPosition();
  m_literalLeft = literalLength;
  return true;
}

bool Package2Reader::NextFrame(DeltaBlock* block) {
  unsigned char fixed[package2::kFrameBlockHeaderSize];
  if (!Take(fixed + 4, package2::kFrameBlockHeaderSize - 4)) return false;
  package::DeltaFrame frame;
  frame.oldOffset = package2::ReadLe64(fixed + 4);
  frame.oldLength = Le32(fixed + 12);
  frame.newLength = Le32(fixed + 16);
  const std::uint32_t frameLength = Le32(fixed + 20);
  package::DeltaRangeCheck range = m_range;
  // Bounded before the bytes are read: a frame never outgrows its output.
  if (frameLength == 0 || frameLength > frame.newLength || !range.TakeFrame(frame)) {
    return Fail(PackageErrorKind::kInvalidSection);
  }
  block->commands.clear();
  block->count = 0;
  block->addBytes.clear();
  block->literalLength = 0;
  block->oldPosition = m_oldPosition;
  block->frameBytes.resize(frameLength);
  if (!Take(block->frameBytes.data(), frameLength)) return false;
  if (!package::ReferenceFrameFits(block->frameBytes, frame.newLength)) {
    return Fail(PackageErrorKind::kInvalidSection);
  }
  block->frame = frame;
  m_range = range;
  return true;
}

}  // namespace velmora
