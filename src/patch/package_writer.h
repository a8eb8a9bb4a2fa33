// Writes patch packages from readable descriptions: the header, a bzip2 or
// LZO1X body and its MODI and ADDF sections. Publishing tools build real
// packages with it; tests and fuzz seeds also use its raw hooks to craft
// broken ones (a wrong magic or size field, a truncated section, bytes
// after the stream).
//
//   ByteVector file = PackageWriter(PackedVersion::FromParts(1, 2, 6))
//                         .Lzo1x()
//                         .Modify("data/a.dat", 4096, {{100, Bytes("new")}})
//                         .Add("data/maps/b.map", Bytes("content"))
//                         .Build();
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/packed_version.h"
#include "patch/format1/layout.h"

namespace velmora {

using ByteVector = std::vector<std::uint8_t>;

// The bytes of a text, unchanged.
ByteVector Bytes(std::string_view text);

// One record of a MODI chunk list: move the write position by skip from
// where it stands, then write bytes there.
struct Chunk {
  std::int32_t skip = 0;
  ByteVector bytes;
};

// The LZO1X compressor to use: lzo1x_1 (fast) or lzo1x_999 (smallest).
enum class LzoMethod { kFast, kBest };

// How far compressing a body has come: its bytes taken in so far, and its
// length. Called on the compressing thread.
using CompressProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

class PackageWriter {
 public:
  // A bzip2 package (block size 9) for version, with no sections yet.
  explicit PackageWriter(PackedVersion version);

  // Body compression. blockSize is bzip2's block size in 100k units, 1-9.
  PackageWriter& Bzip2(int blockSize = 9);
  PackageWriter& Lzo1x(LzoMethod method = LzoMethod::kFast);

  // A MODI section on name (bytes in the game's code page, components
  // separated by '/'): apply chunks in order, then set the length to
  // finalSize.
  PackageWriter& Modify(std::string_view name, std::uint32_t finalSize,
                        const std::vector<Chunk>& chunks);
  // A MODI section whose Data is the given bytes, taken as they are.
  PackageWriter& ModifyRaw(std::string_view name, std::uint32_t finalSize,
                           std::span<const std::uint8_t> chunkList);
  // An ADDF section: name receives exactly data. Its Final size field is 0.
  PackageWriter& Add(std::string_view name, std::span<const std::uint8_t> data);

  // --- Crafting hooks, for packages that are broken on purpose. ---
  // Bytes put into the body at this point, between the sections around it.
  PackageWriter& Raw(std::span<const std::uint8_t> bytes);
  // Leaves out the terminating zero tag.
  PackageWriter& WithoutTerminator();
  // Bytes in the body after the terminating tag (the reader ignores them).
  PackageWriter& AfterTerminator(std::span<const std::uint8_t> bytes);
  // The Magic field stored instead of the compression's own; the body is
  // still compressed as chosen.
  PackageWriter& MagicField(std::uint32_t magic);
  // The Uncompressed size field stored instead of the body's real length.
  PackageWriter& UncompressedSizeField(std::uint32_t size);
  // The compressed body stored instead of compressing the sections.
  PackageWriter& CompressedBody(std::span<const std::uint8_t> bytes);
  // Bytes appended after the compressed stream.
  PackageWriter& AfterStream(std::span<const std::uint8_t> bytes);

  // The uncompressed body: sections, terminating tag, bytes after it.
  ByteVector Body() const;
  // The whole package file. Throws std::runtime_error when the compressor
  // fails. progress, when set, follows the body's compression.
  ByteVector Build(const CompressProgress& progress = {}) const;
  // Build() written to path through the platform layer; false when the
  // file cannot be written.
  bool WriteFile(const std::string& path) const;

 private:
  PackedVersion m_version;
  package::Compression m_compression = package::Compression::kBzip2;
  int m_bzip2BlockSize = 9;
  LzoMethod m_lzoMethod = LzoMethod::kFast;
  ByteVector m_sections;
  bool m_terminate = true;
  ByteVector m_afterTerminator;
  bool m_hasMagic = false;
  std::uint32_t m_magic = 0;
  bool m_hasUncompressedSize = false;
  std::uint32_t m_uncompressedSize = 0;
  bool m_hasCompressedBody = false;
  ByteVector m_compressedBody;
  ByteVector m_afterStream;
};

// Building blocks, also for hand-made raw sections.
void AppendLe32(ByteVector& out, std::uint32_t value);
// A whole section: Tag, Final size, L = name.size() + 1, Name with its NUL,
// D = data.size(), Data.
ByteVector SectionBytes(std::uint32_t tag, std::uint32_t finalSize, std::string_view name,
                        std::span<const std::uint8_t> data);
// A chunk list: for each chunk Skip, N, the N bytes.
ByteVector ChunkListBytes(const std::vector<Chunk>& chunks);

// One bzip2 stream of data (blockSize 1-9); throws std::runtime_error.
// progress, when set, is called as the input is taken in.
ByteVector CompressBzip2(std::span<const std::uint8_t> data, int blockSize,
                         const CompressProgress& progress = {});
// One LZO1X stream of data, ended by the end-of-stream marker; throws
// std::runtime_error. progress, when set, follows kBest (kFast is too quick
// to need it).
ByteVector CompressLzo1x(std::span<const std::uint8_t> data, LzoMethod method,
                         const CompressProgress& progress = {});

}  // namespace velmora
