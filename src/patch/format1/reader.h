// Reading a patch package: its header, its decompressed body and the
// sections in it. Shared by the applier and the inspector, so both refuse a
// broken package with the same error and neither reads past the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "install/packed_version.h"
#include "patch/apply_options.h"
#include "patch/bzip2_parallel.h"
#include "patch/package_error.h"
#include "patch/format1/layout.h"
#include "patch/signature.h"

namespace velmora {

struct PackageHeader {
  std::uint32_t magic = 0;
  package::Compression compression = package::Compression::kBzip2;
  PackedVersion version;
  std::uint32_t uncompressedSize = 0;
};

// The decompressed body: exactly header.uncompressedSize meaningful bytes
// (the buffer holds the decompressor's slack beyond them).
struct PackageBody {
  PackageHeader header;
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

// A package file's bytes as they were read, before decoding: the header
// and the compressed body (for a signed read, up to the signature block).
class PackageFileBytes {
 public:
  std::span<const std::uint8_t> Bytes() const {
    return m_image ? m_image->File().first(m_length) : std::span<const std::uint8_t>();
  }

 private:
  friend std::optional<PackageError> ReadPackageFile(const std::string&, const std::string&,
                                                     std::optional<PackedVersion>,
                                                     const PublisherKeys&, PackageFileBytes*,
                                                     Verification*);
  std::optional<PackageImage> m_image;
  std::size_t m_length = 0;
};

// Reading: opens path (the package directory followed by name), checks the
// header, and the version when expected is given, and reads the file into
// *read in one read. Returns nullopt on success, else what failed, for name
// and path; shows nothing. Throws std::bad_alloc when a buffer cannot be
// had. With keys, only a valid signature by one of them lets the bytes it
// covers into *read (kNoValidSignature otherwise); the file's last 92 bytes
// are read first, and a package that is unsigned or signed by another key
// is refused on them, without its body being read. *verification, when
// given, receives the signature's verdict once it was checked.
[[nodiscard]] std::optional<PackageError> ReadPackageFile(
    const std::string& path, const std::string& name, std::optional<PackedVersion> expected,
    const PublisherKeys& keys, PackageFileBytes* read, Verification* verification);

// Decoding: a package held in memory (header and compressed body, without
// a signature block), its header checked as ReadPackageFile checks it and
// its body decompressed into *body with decode's threads and progress
// hook. Errors are for name and path.
[[nodiscard]] std::optional<PackageError> DecodePackage(
    std::span<const std::uint8_t> bytes, const std::string& name, const std::string& path,
    std::optional<PackedVersion> expected, const DecodeOptions& decode, PackageBody* body);

// ReadPackageFile, then DecodePackage with the options' keys, threads and
// progress hook; the file's bytes are released before this returns.
[[nodiscard]] std::optional<PackageError> LoadPackage(
    const std::string& path, const std::string& name, std::optional<PackedVersion> expected,
    PackageBody* body, const ApplyOptions& options, Verification* verification);

// A package file read for its signature check the way LoadPackage reads
// it: the last 92 bytes first, the whole file only when they hold a block
// by one of the keys.
struct SignedPackageRead {
  bool complete = false;         // false: the file could not be opened or read
  platform::SystemError system;  // why, when not complete
  Verification verification;
  std::optional<PackageImage> image;  // the whole file, when it was read
};
SignedPackageRead ReadSignedPackage(const std::string& path, const PublisherKeys& keys);

// Checks a package held in memory (header and body, without a signature
// block) as LoadPackage and WalkSections would: the header, the version
// when expected is given, a body that decodes to its declared size and
// well-formed sections. nullopt when an updater would take it; else what it
// would refuse it for, for name and path.
[[nodiscard]] std::optional<PackageError> CheckPackageBytes(std::span<const std::uint8_t> bytes,
                                                            const std::string& name,
                                                            const std::string& path,
                                                            std::optional<PackedVersion> expected,
                                                            const DecodeOptions& decode);

// One section of the body, checked for bounds and for a Name that stays
// below the game directory. Views point into the body.
struct SectionView {
  std::uint32_t tag = 0;
  std::uint32_t finalSize = 0;
  std::string name;  // the Name up to its NUL, as UTF-8: the text appended to the game directory
  const unsigned char* data = nullptr;
  std::uint32_t dataLength = 0;
  std::size_t next = 0;  // offset of the following section
};

enum class SectionStatus {
  kSection,  // *section describes a well-formed MODI or ADDF section
  kEnd,      // the terminating zero tag
  kInvalid,  // unknown tag, out of bounds, bad Name or chunk list
};

// Reads the section at offset of body[0, size). Everything the applier
// relies on is checked here, before any target is opened: the fixed fields,
// the Name (L >= 1, a NUL within L bytes, no absolute path, drive or device
// prefix, ".." component or device name) and the Data lie within the body,
// and a MODI chunk list consists of whole records within D.
SectionStatus ReadSection(const unsigned char* body, std::size_t size, std::size_t offset,
                          SectionView* section);

// Calls visit for each section of body in order. Returns nullopt once the
// terminating tag is reached; else the first error: kInvalidSection (for
// package name and path) at a section that is not well formed, or what visit
// returned, which stops the walk there.
using SectionVisitor = std::function<std::optional<PackageError>(const SectionView&)>;
[[nodiscard]] std::optional<PackageError> WalkSections(const PackageBody& body,
                                                       const std::string& name,
                                                       const std::string& path,
                                                       const SectionVisitor& visit);

// True when the chunk list data[0, length) is whole records back to back.
bool ChunkListIsWhole(const unsigned char* data, std::size_t length);

}  // namespace velmora
