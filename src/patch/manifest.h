// Manifests (docs/manifest-and-store.md): every file of one version of the
// game with its size, its hash and where the store keeps each of its 4 MiB
// blocks, signed by the publisher. One writer, and one reader that takes a
// manifest of any length in two passes with one entry in memory at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/packed_version.h"
#include "patch/content_hash.h"
#include "patch/signature.h"

namespace velmora {

namespace manifest {
// Bytes 56 4C 4D 46, "VLMF", read as a little-endian u32.
inline constexpr std::uint32_t kMagic = 0x464D4C56;
inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::uint32_t kBlockSize = std::uint32_t{1} << 22;
inline constexpr std::size_t kFixedHeaderSize = 28;
inline constexpr std::uint32_t kMaxGameLength = 255;
inline constexpr std::uint32_t kMaxNameLength = 4096;
// A zstd frame of one block that did not compress, with its headers.
inline constexpr std::uint32_t kMaxStoredLength = kBlockSize + 65536;
inline constexpr std::string_view kSignedPrefix = "velmora manifest signature 1\n";
}  // namespace manifest

// Where the store keeps one block: a range of one pack.
struct PieceRef {
  ContentHashValue hash{};
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;
  std::uint32_t storedLength = 0;
  bool operator==(const PieceRef&) const = default;
};

struct ManifestEntry {
  std::string name;
  std::uint64_t size = 0;
  ContentHashValue hash{};
  std::vector<PieceRef> blocks;  // BlockCountOf(size) of them
  bool operator==(const ManifestEntry&) const = default;
};

std::uint64_t BlockCountOf(std::uint64_t size);
// The length of block index of a file of size bytes.
std::uint32_t BlockLengthOf(std::uint64_t size, std::uint64_t index);

// The package Name rule, and one spelling per file: no '\', no empty, "."
// or ".." component, no control byte. Returns the problem, or nullopt.
std::optional<std::string> CheckManifestName(std::string_view name);

// Writes a manifest of fileCount entries, given in tree order, to path:
// built as path + ".part", flushed and renamed into place by Finish. Throws
// std::runtime_error for a file that cannot be written and
// std::invalid_argument for entries that break the layout.
class ManifestWriter {
 public:
  ManifestWriter(std::string path, std::string_view game, PackedVersion version,
                 std::uint64_t fileCount);
  ~ManifestWriter();
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  void Add(const ManifestEntry& entry);
  void Finish(const SecretKey& key);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

enum class ManifestFault {
  kCannotOpen,        // the file cannot be opened or read
  kNotManifest,       // no magic, or a format this updater does not read
  kInvalid,           // the layout is broken
  kNoValidSignature,  // none of the keys signed it (or it is unsigned)
  kOtherGame,         // signed for another game
  kOtherVersion,      // signed for another version
  kChanged,           // the file changed between the two passes
};

struct ManifestError {
  ManifestFault fault = ManifestFault::kCannotOpen;
  std::string detail;  // English, for the command line
};

// One line in English: "not a manifest", "invalid manifest: ...", ...
std::string ManifestErrorText(const ManifestError& error);

struct ManifestSummary {
  std::string game;
  PackedVersion version;
  std::uint64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
};

class ManifestReader {
 public:
  // The first pass: the signature against keys, the whole layout, then the
  // game and, when given, the version. nullptr and *error on failure.
  static std::unique_ptr<ManifestReader> Open(const std::string& path, const PublisherKeys& keys,
                                              std::string_view game,
                                              std::optional<PackedVersion> version,
                                              ManifestError* error);
  ~ManifestReader();
  ManifestReader(const ManifestReader&) = delete;
  ManifestReader& operator=(const ManifestReader&) = delete;

  const ManifestSummary& Summary() const { return m_summary; }

  // The second pass: the next entry into *entry, or false at the end, where
  // Error() tells whether the bytes were the ones the first pass checked.
  bool Next(ManifestEntry* entry);
  const std::optional<ManifestError>& Error() const { return m_error; }

  struct Cursor;

 private:
  ManifestReader();
  std::unique_ptr<Cursor> m_cursor;
  ManifestSummary m_summary;
  ContentHashValue m_firstPass{};
  std::uint64_t m_entriesRead = 0;
  std::string m_previous;
  std::optional<ManifestError> m_error;
};

}  // namespace velmora
