/*
 * Builds a patch package in memory, the reverse of reading one. PackageWriter gathers encoded
 * sections in call order; Build then closes them with the zero tag, compresses the result and puts
 * the header before it. Nothing is compressed until then, and Build changes no state, so more
 * sections can be added and the package built again. The writer does not check that its output is
 * readable: several calls replace or add fields without regard to the rest, so a package can be
 * made to contradict its own contents.
 */
#include "patch/package_writer.h"

#include <bzlib.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "patch/decompress.h"
#include "platform/file.h"

namespace velmora {

ByteVector Bytes(std::string_view text) { return ByteVector(text.begin(), text.end()); }

void AppendLe32(ByteVector& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

ByteVector SectionBytes(std::uint32_t tag, std::uint32_t finalSize, std::string_view name,
                        std::span<const std::uint8_t> data) {
  // The name's length field also counts the NUL, so a name of UINT32_MAX bytes would wrap it to 0;
  // hence >= for the name and > for the data.
  if (name.size() >= UINT32_MAX || data.size() > UINT32_MAX) {
    throw std::length_error("section too large for a patch package");
  }
  ByteVector out;
  out.reserve(package::kSectionFixedSize + name.size() + 1 + data.size());
  AppendLe32(out, tag);
  AppendLe32(out, finalSize);
  AppendLe32(out, static_cast<std::uint32_t>(name.size() + 1));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  AppendLe32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The first pass sizes the buffer exactly, because PutChunkRecord does no bounds check: chunks of
// 3 and 0 bytes take 11 + 8 = 19. No chunks give an empty list, which ChunkListIsWhole accepts.
ByteVector ChunkListBytes(const std::vector<Chunk>& chunks) {
  std::size_t total = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.bytes.size() > UINT32_MAX) throw std::length_error("chunk too large");
    total += package::ChunkRecordSize(chunk.bytes.size());
  }
  ByteVector out(total);
  unsigned char* at = out.data();
  for (const Chunk& chunk : chunks) at = package::PutChunkRecord(at, chunk.skip, chunk.bytes);
  return out;
}

ByteVector CompressBzip2(std::span<const std::uint8_t> data, int blockSize,
                         const CompressProgress& progress) {
  if (blockSize < 1 || blockSize > 9) throw std::invalid_argument("bzip2 block size is 1-9");
  // bzip2 counts in unsigned int; half its range leaves room for bound, so the casts below and the
  // low 32 bits of the output count lose nothing.
  if (data.size() > UINT_MAX / 2) throw std::length_error("body too large for bzip2");
  // bzip2's documented bound: 1% more than the input plus 600 bytes.
  const std::size_t bound = data.size() + data.size() / 100 + 601;
  // The 601st byte makes up for the division rounding down: 150 bytes need at most 751.5 and get
  // 752. Since all output fits, the loop never has to empty the buffer.
  ByteVector out(bound);
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, blockSize, /*verbosity=*/0, /*workFactor=*/0) != BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  // The stream is the same however the input is handed over; pieces of a
  // block's size let the progress follow the blocks as they are made.
  constexpr std::size_t kPiece = 900 * 1000;
  char empty = 0;
  char* source =
      data.empty() ? &empty : reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()));
  stream.next_out = reinterpret_cast<char*>(out.data());
  stream.avail_out = static_cast<unsigned int>(bound);
  std::size_t given = 0;
  int result = BZ_RUN_OK;
  while (true) {
    if (stream.avail_in == 0 && given < data.size()) {
      const std::size_t piece = std::min(kPiece, data.size() - given);
      stream.next_in = source + given;
      stream.avail_in = static_cast<unsigned int>(piece);
      given += piece;
    }
    // 2,000,000 bytes go in as 900,000, 900,000 and 200,000. The third call already uses
    // BZ_FINISH, and after that no new input is handed over, as bzip2 requires; empty input starts
    // with BZ_FINISH.
    const bool last = given == data.size();
    result = BZ2_bzCompress(&stream, last ? BZ_FINISH : BZ_RUN);
    if (progress) progress(given - stream.avail_in, data.size());
    // BZ_FINISH_OK asks for another call. An error leaves the loop too, so the stream is released
    // below before the exception is thrown.
    if (result == BZ_STREAM_END || (result != BZ_RUN_OK && result != BZ_FINISH_OK)) break;
  }
  const unsigned int outLength = stream.total_out_lo32;
  BZ2_bzCompressEnd(&stream);
  if (result != BZ_STREAM_END) throw std::runtime_error("bzip2 compression failed");
  out.resize(outLength);
  return out;
}

namespace {

// lzo1x_999 reports how much of the input it has taken in; user1 carries
// the caller's hook and user2 the input's length.
void LzoProgress(lzo_callback_p self, lzo_uint done, lzo_uint /*written*/, int /*state*/) {
  const auto* progress = static_cast<const CompressProgress*>(self->user1);
  (*progress)(done, static_cast<std::uint64_t>(self->user2));
}

}  // namespace

ByteVector CompressLzo1x(std::span<const std::uint8_t> data, LzoMethod method,
                         const CompressProgress& progress) {
  if (!LzoReady()) throw std::runtime_error("the LZO library cannot be initialised");
  // LZO's documented worst case: the input grows by a sixteenth plus 67.
  ByteVector out(data.size() + data.size() / 16 + 64 + 3);
  lzo_uint outLength = out.size();
  const std::size_t workSize =
      method == LzoMethod::kBest ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS;
  // Counting in lzo_align_t units gives the alignment LZO needs; the extra unit covers the
  // division rounding down.
  std::vector<lzo_align_t> work(workSize / sizeof(lzo_align_t) + 1);
  const std::uint8_t empty = 0;
  const std::uint8_t* source = data.empty() ? &empty : data.data();
  // Level 8 is lzo1x_999_compress itself; this form also takes the hook.
  lzo_callback_t callback{};
  callback.nprogress = LzoProgress;
  callback.user1 = const_cast<CompressProgress*>(&progress);
  callback.user2 = static_cast<lzo_xint>(data.size());
  // Only lzo1x_999 takes a hook. For the other method the single report is the one Build makes at
  // the end.
  const int result =
      method == LzoMethod::kBest
          ? lzo1x_999_compress_level(source, data.size(), out.data(), &outLength, work.data(),
                                     nullptr, 0, progress ? &callback : nullptr, 8)
          : lzo1x_1_compress(source, data.size(), out.data(), &outLength, work.data());
  if (result != LZO_E_OK) throw std::runtime_error("LZO1X compression failed");
  out.resize(outLength);
  return out;
}

PackageWriter::PackageWriter(PackedVersion version) : m_version(version) {}

PackageWriter& PackageWriter::Bzip2(int blockSize) {
  if (blockSize < 1 || blockSize > 9) throw std::invalid_argument("bzip2 block size is 1-9");
  m_compression = package::Compression::kBzip2;
  m_bzip2BlockSize = blockSize;
  return *this;
}

PackageWriter& PackageWriter::Lzo1x(LzoMethod method) {
  m_compression = package::Compression::kLzo1x;
  m_lzoMethod = method;
  return *this;
}

PackageWriter& PackageWriter::Modify(std::string_view name, std::uint32_t finalSize,
                                     const std::vector<Chunk>& chunks) {
  return ModifyRaw(name, finalSize, ChunkListBytes(chunks));
}

// The chunk list goes in unchecked, so a malformed one can be written that ReadSection will
// refuse.
PackageWriter& PackageWriter::ModifyRaw(std::string_view name, std::uint32_t finalSize,
                                        std::span<const std::uint8_t> chunkList) {
  return Raw(SectionBytes(package::kTagModify, finalSize, name, chunkList));
}

PackageWriter& PackageWriter::Add(std::string_view name, std::span<const std::uint8_t> data) {
  return Raw(SectionBytes(package::kTagAdd, 0, name, data));
}

PackageWriter& PackageWriter::Raw(std::span<const std::uint8_t> bytes) {
  m_sections.insert(m_sections.end(), bytes.begin(), bytes.end());
  return *this;
}

// Unless other bytes supply a zero tag, WalkSections runs out of bytes after the last section and
// reports kInvalidSection.
PackageWriter& PackageWriter::WithoutTerminator() {
  m_terminate = false;
  return *this;
}

// Held apart from m_sections, so sections added later still come before the terminator.
PackageWriter& PackageWriter::AfterTerminator(std::span<const std::uint8_t> bytes) {
  m_afterTerminator.insert(m_afterTerminator.end(), bytes.begin(), bytes.end());
  return *this;
}

// Changes the field alone: the body is still compressed as Bzip2 or Lzo1x chose. The separate flag
// lets 0 be used as a value.
PackageWriter& PackageWriter::MagicField(std::uint32_t magic) {
  m_hasMagic = true;
  m_magic = magic;
  return *this;
}

PackageWriter& PackageWriter::UncompressedSizeField(std::uint32_t size) {
  m_hasUncompressedSize = true;
  m_uncompressedSize = size;
  return *this;
}

// Stands in for the compressor's output; a second call replaces the first, while AfterStream adds
// up. The size field still comes from Body() unless it is set.
PackageWriter& PackageWriter::CompressedBody(std::span<const std::uint8_t> bytes) {
  m_hasCompressedBody = true;
  m_compressedBody.assign(bytes.begin(), bytes.end());
  return *this;
}

PackageWriter& PackageWriter::AfterStream(std::span<const std::uint8_t> bytes) {
  m_afterStream.insert(m_afterStream.end(), bytes.begin(), bytes.end());
  return *this;
}

ByteVector PackageWriter::Body() const {
  ByteVector body = m_sections;
  if (m_terminate) AppendLe32(body, package::kTagEnd);
  body.insert(body.end(), m_afterTerminator.begin(), m_afterTerminator.end());
  return body;
}

ByteVector PackageWriter::Build(const CompressProgress& progress) const {
  const ByteVector body = Body();
  if (body.size() > UINT32_MAX) throw std::length_error("body too large for a patch package");
  ByteVector file;
  const bool lzo = m_compression == package::Compression::kLzo1x;
  AppendLe32(file, m_hasMagic ? m_magic : (lzo ? package::kMagicLzo1x : package::kMagicBzip2));
  AppendLe32(file, m_version.Value());
  AppendLe32(file,
             m_hasUncompressedSize ? m_uncompressedSize : static_cast<std::uint32_t>(body.size()));
  ByteVector compressed;
  if (m_hasCompressedBody) {
    compressed = m_compressedBody;
  } else if (lzo) {
    compressed = CompressLzo1x(body, m_lzoMethod, progress);
    if (progress) progress(body.size(), body.size());
  } else {
    compressed = CompressBzip2(body, m_bzip2BlockSize, progress);
  }
  file.insert(file.end(), compressed.begin(), compressed.end());
  file.insert(file.end(), m_afterStream.begin(), m_afterStream.end());
  return file;
}

bool PackageWriter::WriteFile(const std::string& path) const {
  // Build may throw, and it runs before the file is opened, so a failed build leaves an existing
  // file alone.
  const ByteVector bytes = Build();
  std::unique_ptr<platform::File> file = platform::File::Open(path, platform::File::Mode::kWrite);
  if (!file) return false;
  const bool written = file->Write(bytes.data(), bytes.size());
  // Close comes first in the test so that it runs after a failed write too.
  return file->Close() && written;
}

}  // namespace velmora
