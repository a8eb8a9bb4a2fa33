// The front door to a package file: the one place that tells the two
// formats apart (by the file's first four bytes), and what the rest of the
// program learns of any package in one neutral form: its header, its
// sections, the verdict on its signature and whether an updater would take
// it. Every rule a reader can check is checked by the format's reader
// behind it, so what is called sound here is what the updaters apply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "install/packed_version.h"
#include "patch/package_error.h"
#include "patch/signature.h"

namespace velmora {

enum class PackageFormat {
  kFormat1,  // the 12-byte header, LZO1X or bzip2 body, MODI and ADDF sections
  kFormat2,  // "VLM2", zstd body, FILE and DLTA sections
};

// The format of a file that starts with first: format 2 for its magic,
// format 1 for anything else (whose reader then refuses what is no
// package).
PackageFormat PackageBytesFormat(std::span<const std::uint8_t> first);
// The same for the file at path (format 1 when it cannot be read).
PackageFormat PackageFileFormat(const std::string& path);
// True when first starts with the magic of a package of either format.
bool HasPackageMagic(std::span<const std::uint8_t> first);

// A section of either format, as the tools show it.
struct ListedSection {
  enum class Kind { kModify, kAdd, kWholeFile, kDelta, kTransformed } kind = Kind::kAdd;
  std::string name;  // UTF-8, as appended to the game directory
  // Format 1: the Data length, and a MODI's Final size.
  std::uint64_t dataLength = 0;
  std::uint64_t finalSize = 0;
  // Format 2: the sizes of the installed and the new file (old for a DLTA
  // only), and the new bytes a DLTA's commands copy, add and take as
  // literals (a FILE's content counts as literal).
  std::uint64_t oldSize = 0;
  std::uint64_t newSize = 0;
  std::uint64_t copied = 0;
  std::uint64_t added = 0;
  std::uint64_t literal = 0;
  // Format 2: the new bytes its reference frames make.
  std::uint64_t framed = 0;
  // An XDLT section: its transform's name ("labels", "deflate ranges") and
  // the sizes of the forms its commands work on (the counts above are the
  // forms').
  std::string transform;
  std::uint64_t oldFormSize = 0;
  std::uint64_t newFormSize = 0;
};

struct PackageListing {
  PackageFormat format = PackageFormat::kFormat1;
  // The header, once it could be read: the version, the compression's
  // name ("lzo1x", "bzip2", "zstd", "xz") and the body's declared size.
  bool hasHeader = false;
  PackedVersion version;
  std::string compression;
  std::uint64_t bodySize = 0;
  BlockState blockState = BlockState::kNone;  // format 2: the block as the header found it
  // The well-formed sections in order, up to the first invalid one.
  std::vector<ListedSection> sections;
  // What makes the package invalid; nullopt when every rule holds.
  std::optional<PackageError> error;
};

// Reads the package at path (named name in errors) without checking its
// version or signature or touching any other file. Throws std::bad_alloc
// when a buffer cannot be had.
PackageListing ListPackage(const std::string& path, const std::string& name);

// The signature of the package at path judged as the updaters judge it:
// the last bytes first, the whole file only for a block by one of keys.
struct PackageVerification {
  PackageFormat format = PackageFormat::kFormat1;
  bool readable = false;  // false: the file could not be read (*error says why)
  PackageError error;
  Verification verification;
  // Format 1, once the signature was valid: the signed bytes as they were
  // read, which the refusal check below then reads, not the file again.
  std::optional<PackageImage> image;
};
PackageVerification VerifyPackage(const std::string& path, const std::string& name,
                                  const PublisherKeys& keys);

// What an updater would refuse the package at path for, or nullopt when it
// would take it: its header, the version when expected is given, its body
// and every section rule. A format-1 package is read from content, the
// file's bytes before any signature block; a format-2 one from the file,
// section by section. *header receives the header's version and declared
// body size when they could be read.
struct PackageHeaderFields {
  PackedVersion version;
  std::uint64_t bodySize = 0;
};
std::optional<PackageError> CheckPackageContent(const std::string& path, const std::string& name,
                                                PackageFormat format,
                                                std::span<const std::uint8_t> content,
                                                std::optional<PackedVersion> expected,
                                                PackageHeaderFields* header);

}  // namespace velmora
