// Reading a format-2 package (docs/format-2.md): the one place that knows
// its layout and every rule it can check alone. The file stays open while
// the applier reads it several times (signature, check, build); each pass
// streams the zstd body through a bounded window and hands out sections,
// blocks and literal bytes in order, each checked before anything acts on
// it: the Names (the publisher's rule, and no two of one file), the bounds
// on sections and Name bytes, and each command's range.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/packed_version.h"
#include "patch/delta_script.h"
#include "patch/format2/layout.h"
#include "patch/package2_writer.h"
#include "patch/package_error.h"
#include "patch/signature.h"

namespace velmora {

namespace platform {
class ReadAtFile;
class TemporaryFile;
}  // namespace platform
class PrehashedMessage;

struct Package2Header {
  PackedVersion version;
  std::uint32_t compression = package2::kCompressionZstd;
  std::uint64_t bodySize = 0;
  std::uint64_t compressedSize = 0;
};

// The package file, its header checked and its signature block located.
class Package2File {
 public:
  // Opens path (named name in errors), checks the header, the version when
  // expected is given, and that the file is exactly header, body and an
  // optional signature block. Returns the file, or *error.
  static std::unique_ptr<Package2File> Open(const std::string& path, const std::string& name,
                                            std::optional<PackedVersion> expected,
                                            PackageError* error);
  ~Package2File();

  const Package2Header& Header() const { return m_header; }
  // The signature block, or kNone; signedLength is header plus body.
  const BlockSearch& Block() const { return m_block; }
  std::uint64_t SignedLength() const { return package2::kHeaderSize + m_header.compressedSize; }
  // The header's 32 bytes as read.
  const unsigned char* HeaderBytes() const { return m_headerBytes; }

  // Feeds the signed bytes to message in one pass; false when the file
  // cannot be read whole.
  bool Digest(PrehashedMessage& message, Hash2* fileHash);

  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n);

 private:
  Package2File() = default;
  std::unique_ptr<platform::ReadAtFile> m_file;
  Package2Header m_header;
  BlockSearch m_block;
  unsigned char m_headerBytes[package2::kHeaderSize] = {};
};

// One section's fixed fields. oldSize and oldHash only for DLTA and XDLT.
struct Section2 {
  std::uint32_t tag = 0;
  std::string name;  // UTF-8, appended to the game directory
  std::uint64_t oldSize = 0;
  Hash2 oldHash{};
  std::uint64_t newSize = 0;
  Hash2 newHash{};
  // XDLT: the forms the blocks work on, and the recipe of the transform
  // (checked: its ranges fit the sizes).
  std::uint32_t transform = 0;
  std::uint64_t oldFormSize = 0;
  std::uint64_t newFormSize = 0;
  Hash2 newFormHash{};
  std::vector<unsigned char> recipe;
};

// A block's commands in their stored form, checked, and its add stream.
// Its literal bytes are read from the reader as the commands need them.
struct DeltaBlock {
  std::vector<unsigned char> commands;
  std::uint32_t count = 0;
  std::vector<unsigned char> addBytes;
  std::uint64_t literalLength = 0;
  // The old position at the block's first command.
  std::uint64_t oldPosition = 0;
  // A reference frame block: no commands, its fields and zstd bytes here
  // (checked: its ranges, and that the bytes are one frame of its length).
  std::optional<package::DeltaFrame> frame;
  std::vector<unsigned char> frameBytes;
};

// Hands out a block's commands with absolute old offsets. Only for a block
// that the reader checked.
class DeltaCommandCursor {
 public:
  explicit DeltaCommandCursor(const DeltaBlock& block)
      : m_at(block.commands.data()),
        m_end(block.commands.data() + block.commands.size()),
        m_position(block.oldPosition) {}
  // The next command, or nullopt at the end or at a command that does not
  // decode (which a checked block has not).
  std::optional<package::DeltaCommand> Next();
  std::uint64_t OldPosition() const { return m_position; }
  bool AtEnd() const { return m_at == m_end; }

 private:
  const unsigned char* m_at;
  const unsigned char* m_end;
  std::uint64_t m_position;
};

// The body as the check pass decoded it, kept so that the build pass reads
// these bytes instead of decoding the package again: in memory while it is
// small, else in an unlinked temporary file of the applier's own, which no
// other process can name, so the build still uses exactly the bytes the
// check read (and the signature covered). Usable only once a pass kept the
// whole body and reached its end; a write that fails leaves it unusable,
// and the build then decodes the package as the check did.
class Package2Body {
 public:
  // Bodies up to this size are kept in memory: with the decoder's window
  // and a block's streams, still within the applier's bound.
  static constexpr std::uint64_t kInMemory = std::uint64_t{16} << 20;

  // For file's body; folder (UTF-8) receives the temporary file of a large
  // one. nullptr when that file cannot be made.
  static std::unique_ptr<Package2Body> Make(const Package2File& file, const std::string& folder);
  ~Package2Body();
  Package2Body(const Package2Body&) = delete;
  Package2Body& operator=(const Package2Body&) = delete;

  // The whole body was kept and checked to its end.
  bool Complete() const { return m_complete; }
  // Whether it lies in a temporary file rather than in memory.
  bool InFile() const { return m_file != nullptr; }

 private:
  friend class Package2Reader;
  Package2Body(std::uint64_t size, std::unique_ptr<platform::TemporaryFile> file);
  void Append(const unsigned char* bytes, std::size_t n);
  void Finish(const Hash2& fileHash);
  bool Flush();
  // Exactly n bytes at offset, or false.
  bool ReadAt(std::uint64_t offset, unsigned char* out, std::size_t n) const;

  std::uint64_t m_size;
  std::unique_ptr<platform::TemporaryFile> m_file;
  // In memory: the whole body; in a file: the bytes not yet written.
  std::vector<unsigned char> m_bytes;
  std::uint64_t m_kept = 0;
  bool m_failed = false;
  bool m_complete = false;
  Hash2 m_fileHash{};
};

// The sections of one pass over the body. Every method returns false once
// the package turned out broken; Failure() then says how.
class Package2Reader {
 public:
  // progress receives the compressed bytes read by this pass; keep, when
  // given, every body byte it decodes.
  Package2Reader(Package2File& file, std::function<void(std::uint64_t)> progress = {},
                 Package2Body* keep = nullptr);
  // A pass over a body an earlier pass kept whole (body.Complete()): the
  // same checks on the same bytes, without decoding; progress as if the
  // compressed bytes were read.
  Package2Reader(Package2File& file, const Package2Body& body,
                 std::function<void(std::uint64_t)> progress = {});
  ~Package2Reader();
  Package2Reader(const Package2Reader&) = delete;
  Package2Reader& operator=(const Package2Reader&) = delete;

  // The next section into *section (what is left of the current one is
  // read and checked first); false at the end of the list (*end true, the
  // body checked to end there and no two Names found to reach one file) or
  // on a failure.
  bool NextSection(Section2* section, bool* end);
  // FILE: up to n bytes of content; returns how many (0 at its end or on
  // a failure).
  std::size_t ReadContent(unsigned char* buffer, std::size_t n);
  // DLTA and XDLT: the next block into *block (commands, or a reference
  // frame); false after the last (*end true) or on a failure. An XDLT
  // section's blocks work on its forms.
  bool NextBlock(DeltaBlock* block, bool* end);
  // DLTA and XDLT: exactly n bytes of the current block's literal stream.
  bool ReadLiteral(unsigned char* buffer, std::size_t n);
  // Reads and checks what is left of the current section.
  bool SkipSection();

  // The kind of failure: kInvalidSection for a broken layout, kZstdFailed
  // and kZstdLengthMismatch for the body's stream, kShortBody for a file
  // that cannot be read.
  std::optional<PackageErrorKind> Failure() const { return m_failure; }
  // BLAKE2b-256 of the file's signed bytes as this pass read them (or as
  // the pass that kept its body read them); only once the end was reached.
  Hash2 FileHash() const { return m_fileHash; }

  struct Stream;

 private:
  bool Fail(PackageErrorKind kind);
  // The rest of a reference frame block, whose marker was read.
  bool NextFrame(DeltaBlock* block);
  bool Take(void* out, std::size_t n);

  // A digest of a Name's same-file form.
  using NameDigest = std::array<unsigned char, 16>;

  std::unique_ptr<Stream> m_stream;
  std::optional<PackageErrorKind> m_failure;
  std::uint32_t m_sectionCount = 0;
  std::uint64_t m_nameBytes = 0;
  std::vector<NameDigest> m_nameDigests;
  Hash2 m_fileHash{};
  // The current section.
  enum class State { kBetween, kFile, kDelta, kEnded } m_state = State::kBetween;
  Section2 m_section;
  std::uint64_t m_blockOldSize = 0;              // DLTA: Old size; XDLT: Old form size
  std::uint64_t m_blockNewSize = 0;              // DLTA: New size; XDLT: New form size
  std::uint64_t m_left = 0;                      // FILE: content bytes left
  package::DeltaRangeCheck m_range{0, 0, 0, 0};  // DLTA: the blocks so far
  std::uint64_t m_oldPosition = 0;               // DLTA: after the blocks so far
  std::uint64_t m_literalLeft = 0;               // DLTA: literal bytes of the block left
};

}  // namespace velmora
