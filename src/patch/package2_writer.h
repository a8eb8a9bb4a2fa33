// Writes format-2 packages (docs/format-2.md): FILE sections that carry a
// whole new file, DLTA sections that turn an installed file into its new
// content with a DeltaScript, the zstd body on every core with long-distance
// matching, and the header. Publishing tools and every format-2 test build
// their packages with it; the raw hooks craft broken ones.
//
//   ByteVector file = Package2Writer(PackedVersion::FromParts(1, 3, 0))
//                         .Delta("bin/game.exe", oldBytes, newBytes, script)
//                         .File("data/new.map", Bytes("content"))
//                         .Build();
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "install/packed_version.h"
#include "patch/deflate_ranges.h"
#include "patch/delta_script.h"
#include "patch/format2/layout.h"
#include "patch/frame_choice.h"
#include "patch/package_writer.h"
#include "patch/signature.h"

namespace velmora {

using Hash2 = std::array<std::uint8_t, package2::kHashSize>;

// BLAKE2b-256 (libsodium's crypto_generichash, no key) of bytes.
Hash2 HashBytes(std::span<const std::uint8_t> bytes);

// The script that writes new as one literal run: what a FILE section says,
// as commands, for a target that has an old version no match was made for.
package::DeltaScript LiteralScript(std::span<const std::uint8_t> newContent);

struct Package2Options {
  // The body's compression: package2::kCompressionZstd or kCompressionXz.
  std::uint32_t compression = package2::kCompressionZstd;
  // zstd level, 1 to 22 (above 19 within the decoder's window); xz preset, 0 to 9.
  int level = 19;
  // Compression threads; 0: every hardware thread.
  unsigned threads = 0;
  // The most memory the compressor may take beside the body; 0 for no
  // bound. Fewer threads (and for xz a smaller dictionary) keep within it;
  // BuildSmallest leaves out choices that even one thread would exceed,
  // all but the first.
  std::uint64_t memory = 0;
  // The most memory the compressor's threads should take together; 0 for
  // no bound. Fewer threads keep within it, one whatever it takes (xz's
  // dictionary never shrinks for it); BuildSmallest leaves out zstd
  // choices one worker of which would exceed it and take more than one of
  // the first choice, which is always tried.
  std::uint64_t threadMemory = 0;
  // The largest add, literal and command stream of one block (at most
  // package2::kMaxBlockStream); smaller values make more blocks, for tests.
  std::uint32_t blockStream = package2::kMaxBlockStream;
};

// One way to compress a body: package2::kCompressionZstd with a level of
// 1 to 22, or kCompressionXz with a preset of 0 to 9.
struct BodyCompression {
  std::uint32_t method = package2::kCompressionZstd;
  int level = 19;
};

class Package2Writer {
 public:
  explicit Package2Writer(PackedVersion version, Package2Options options = {});

  // A FILE section: name (bytes in the game's code page, components
  // separated by '/') receives exactly content.
  Package2Writer& File(std::string_view name, std::span<const std::uint8_t> content);
  // A DLTA section that turns oldContent into newContent by script. Throws
  // std::invalid_argument when the script does not produce newContent
  // from oldContent.
  Package2Writer& Delta(std::string_view name, std::span<const std::uint8_t> oldContent,
                        std::span<const std::uint8_t> newContent,
                        const package::DeltaScript& script);

  // A section made by FileSectionBytes or DeltaSectionBytes (on any
  // thread), appended in the order of the calls.
  Package2Writer& Section(std::span<const std::uint8_t> sectionBytes);

  // --- Crafting hooks, for packages that are broken on purpose. ---
  // A DLTA section whose fields and blocks are given as they are: blocks
  // is every block, the ending empty one included.
  Package2Writer& DeltaRaw(std::string_view name, std::uint64_t oldSize, const Hash2& oldHash,
                           std::uint64_t newSize, const Hash2& newHash,
                           std::span<const std::uint8_t> blocks);
  // A FILE section whose New size and New hash fields are given.
  Package2Writer& FileRaw(std::string_view name, std::uint64_t newSize, const Hash2& newHash,
                          std::span<const std::uint8_t> content);
  // Bytes put into the body at this point.
  Package2Writer& Raw(std::span<const std::uint8_t> bytes);
  Package2Writer& WithoutTerminator();
  Package2Writer& AfterTerminator(std::span<const std::uint8_t> bytes);
  Package2Writer& CompressionField(std::uint32_t value);
  Package2Writer& FlagsField(std::uint32_t value);
  Package2Writer& BodySizeField(std::uint64_t value);
  // The compressed body stored instead of compressing the sections (its
  // Compressed size field is then its length).
  Package2Writer& CompressedBody(std::span<const std::uint8_t> bytes);
  // Bytes appended after the compressed body.
  Package2Writer& AfterBody(std::span<const std::uint8_t> bytes);

  // The uncompressed body as it stands (terminator and after-terminator
  // bytes included).
  ByteVector Body() const;
  // The whole package file. Throws std::runtime_error when the compressor
  // fails.
  ByteVector Build() const;
  // The whole package file compressed with each of choices in turn, the
  // smallest kept (the first of equal ones); *sizes (when given) receives
  // each one's file size, in order.
  // progress: the bytes compressed over all choices.
  ByteVector BuildSmallest(std::span<const BodyCompression> choices,
                           std::vector<std::uint64_t>* sizes = nullptr,
                           const CompressProgress& progress = {}) const;
  // Build(), signed with key.
  ByteVector BuildSigned(const SecretKey& key) const;

 private:
  void SectionHead(std::uint32_t tag, std::string_view name);
  ByteVector Compress(const ByteVector& body, const BodyCompression& compression,
                      const CompressProgress& progress = {}) const;
  ByteVector Assemble(const ByteVector& body, const ByteVector& compressed,
                      std::uint32_t compression) const;
  PackedVersion m_version;
  Package2Options m_options;
  ByteVector m_sections;
  bool m_terminate = true;
  ByteVector m_afterTerminator;
  std::optional<std::uint32_t> m_compressionField;
  std::optional<std::uint32_t> m_flagsField;
  std::optional<std::uint64_t> m_bodySizeField;
  std::optional<ByteVector> m_compressedBody;
  ByteVector m_afterBody;
};

// Whole sections, as File and Delta append them.
ByteVector FileSectionBytes(std::string_view name, std::span<const std::uint8_t> content);
// With frames, pieces of the new content become reference frames where
// that is smaller (WithReferenceFrames); the section is checked whole.
ByteVector DeltaSectionBytes(std::string_view name, std::span<const std::uint8_t> oldContent,
                             std::span<const std::uint8_t> newContent,
                             const package::DeltaScript& script,
                             std::uint32_t blockStream = package2::kMaxBlockStream,
                             const std::optional<package::ReferenceFrameOptions>& frames = {});

// An XDLT section of the given transform and recipe: script turns oldForm
// into newForm. The recipe is checked as an applier runs it, with the
// applier's code: oldContent must give oldForm and newForm must give
// newContent; throws std::invalid_argument otherwise, and when the script
// does not produce newForm from oldForm.
ByteVector TransformedDeltaSectionBytes(
    std::string_view name, std::span<const std::uint8_t> oldContent,
    std::span<const std::uint8_t> newContent, std::uint32_t transform,
    std::span<const std::uint8_t> recipe, std::span<const std::uint8_t> oldForm,
    std::span<const std::uint8_t> newForm, const package::DeltaScript& script,
    std::uint32_t blockStream = package2::kMaxBlockStream,
    const std::optional<package::ReferenceFrameOptions>& frames = {});

// An XDLT section with deflate ranges: script turns oldForm into newForm.
// The recipe is checked as an applier runs it, with the applier's code:
// oldContent must give oldForm and newForm must give newContent; throws
// std::invalid_argument otherwise, and when the script does not produce
// newForm from oldForm.
ByteVector DeflateDeltaSectionBytes(
    std::string_view name, std::span<const std::uint8_t> oldContent,
    std::span<const std::uint8_t> newContent, const package::DeflateRecipe& recipe,
    std::span<const std::uint8_t> oldForm, std::span<const std::uint8_t> newForm,
    const package::DeltaScript& script, std::uint32_t blockStream = package2::kMaxBlockStream,
    const std::optional<package::ReferenceFrameOptions>& frames = {});

// The blocks of a DLTA section for script, each stream at most blockStream
// bytes (commands longer than that are split), ended by the empty block.
// frames (in the order of output) are written as reference frame blocks
// among the command blocks.
ByteVector DeltaBlockBytes(const package::DeltaScript& script, std::uint32_t blockStream,
                           std::span<const package::DeltaPlacedFrame> frames = {});

// Receives the bytes of a body compressed so far and in all.
using CompressProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Fills into from the front with the stream's next bytes and returns how
// many; fewer than into's size only at the stream's end. Throws what stops
// the stream.
using ByteSource = std::function<std::size_t(std::span<std::uint8_t> into)>;
// Takes the next bytes of a stream that is being made, in order.
using ByteSink = std::function<void(std::span<const std::uint8_t> bytes)>;
// Told a part of a content (of those a section is made from) that has been
// read, and may be taken out of memory until it is read again.
using ContentRelease = std::function<void(std::span<const std::uint8_t> bytes)>;

// What one zstd worker of this level takes, about, for a body of size
// bytes within the package's window: its tables follow the body's size.
std::uint64_t ZstdWorkerMemory(int level, std::uint64_t size);

// One zstd stream of data: level, threads (0: all), long-distance matching
// within package2::kWindowLog.
ByteVector CompressZstd(std::span<const std::uint8_t> data, int level, unsigned threads,
                        const CompressProgress& progress = {});
// The same for the size bytes of source, the stream going to sink as it is
// made; returns its length. jobBytes, when not 0, is the most each worker
// takes of the body at a time: each holds about three times its job, so
// a large body on many threads needs smaller jobs to stay within a bound.
std::uint64_t CompressZstd(const ByteSource& source, std::uint64_t size, int level,
                           unsigned threads, const ByteSink& sink,
                           const CompressProgress& progress = {}, std::uint64_t jobBytes = 0);

// One xz stream of data (LZMA2, CRC64): preset (0 to 9, extreme when
// asked), in blocks on up to threads threads (0: all) within
// memoryLimit for the compressor (a smaller dictionary when one thread
// would exceed it), with fewer threads where they would take more than
// threadMemory together.
ByteVector CompressXz(std::span<const std::uint8_t> data, int preset, bool extreme,
                      unsigned threads, std::uint64_t memoryLimit,
                      std::uint64_t threadMemory = UINT64_MAX,
                      const CompressProgress& progress = {});
std::uint64_t CompressXz(const ByteSource& source, std::uint64_t size, int preset, bool extreme,
                         unsigned threads, std::uint64_t memoryLimit, std::uint64_t threadMemory,
                         const ByteSink& sink, const CompressProgress& progress = {});

// A body of size bytes from source compressed as the writer compresses it
// with options' threads and memory; returns the compressed length.
std::uint64_t CompressBody(const ByteSource& source, std::uint64_t size,
                           const BodyCompression& compression, const Package2Options& options,
                           const ByteSink& sink, const CompressProgress& progress = {});
// Whether BuildSmallest tries choices[index] for a body of bodySize bytes
// within options' memory and threadMemory (the first always).
bool CompressionFits(std::span<const BodyCompression> choices, std::size_t index,
                     const Package2Options& options, std::uint64_t bodySize);
// The header of a package of version whose body of bodySize bytes was
// compressed with compression to compressedSize bytes, which follow it.
ByteVector Package2HeaderBytes(PackedVersion version, std::uint32_t compression,
                               std::uint64_t bodySize, std::uint64_t compressedSize);

// DeltaSectionBytes, the section going to sink as it is made: blocks are
// written as they fill, and each content's pages are given to release
// (when set) once hashed, and while the script's check reads them.
void WriteDeltaSection(std::string_view name, std::span<const std::uint8_t> oldContent,
                       std::span<const std::uint8_t> newContent, const package::DeltaScript& script,
                       const ByteSink& sink, const ContentRelease& release = {},
                       std::uint32_t blockStream = package2::kMaxBlockStream,
                       const std::optional<package::ReferenceFrameOptions>& frames = {});
// TransformedDeltaSectionBytes, the section going to sink as it is made,
// and the contents' pages given to release (when set) once they are
// hashed and checked, before the frames and the script's check.
void WriteTransformedDeltaSection(std::string_view name, std::span<const std::uint8_t> oldContent,
                                  std::span<const std::uint8_t> newContent, std::uint32_t transform,
                                  std::span<const std::uint8_t> recipe,
                                  std::span<const std::uint8_t> oldForm,
                                  std::span<const std::uint8_t> newForm,
                                  const package::DeltaScript& script, const ByteSink& sink,
                                  const ContentRelease& release = {},
                                  std::uint32_t blockStream = package2::kMaxBlockStream,
                                  const std::optional<package::ReferenceFrameOptions>& frames = {});

// A content's hash (HashBytes) taken on a thread of its own from the
// moment this is made, beside whatever the caller reads of the content
// meanwhile (a content under a megabyte is hashed by Get, on the caller's
// thread); each piece hashed goes to release (when set). Destroyed before
// Get, it stops at its next piece: a hash begun on the chance that it is
// needed costs little when it is not.
class HashOnThread {
 public:
  explicit HashOnThread(std::span<const std::uint8_t> content, ContentRelease release = {});
  HashOnThread(const HashOnThread&) = delete;
  HashOnThread& operator=(const HashOnThread&) = delete;
  // Waits for the hash; throws what stopped it. Once only.
  Hash2 Get();

 private:
  void Run(const std::stop_token& stop);

  std::span<const std::uint8_t> m_content;
  ContentRelease m_release;
  std::optional<Hash2> m_hash;
  std::exception_ptr m_failure;
  std::jthread m_thread;  // last: started once the members it sets exist
};

// The DLTA section of a change in place, going to sink: script is made of
// copies, each from the old content's offset where it writes, and
// literals (as InPlaceDelta makes it), and the contents' hashes are on
// their way already. Its check compares each copied run of the two
// contents and each literal with the new bytes it stands for, which is
// what the applier's interpreter would write, without writing it. Throws
// std::invalid_argument when the script is not of that kind or does not
// produce newContent.
void WriteInPlaceSection(std::string_view name, std::span<const std::uint8_t> oldContent,
                         std::span<const std::uint8_t> newContent,
                         const package::DeltaScript& script, HashOnThread& oldHash,
                         HashOnThread& newHash, const ByteSink& sink);
// FileSectionBytes, going to sink as it is made.
void WriteFileSection(std::string_view name, std::span<const std::uint8_t> content,
                      const ByteSink& sink, const ContentRelease& release = {});

}  // namespace velmora
