/*
 * Recognises a package's format by its first four bytes and sends the work to the reader for that
 * format. Listing copies either reader's inspection result into one common structure, verification
 * does the same for the signature verdict, and the content check reports what would make the
 * package be refused. For format 1, a verification can hand back the image it read, whose bytes
 * the content check can then take instead of reading the file again. Format 2 is inspected from
 * the file each time.
 */
#include "patch/package_file.h"

#include <memory>

#include "patch/format1/layout.h"
#include "patch/format1/reader.h"
#include "patch/format2/layout.h"
#include "patch/format2/reader.h"
#include "patch/package2_apply.h"
#include "patch/package_inspect.h"
#include "platform/file.h"

namespace velmora {

namespace {

// Fewer than four bytes give 0, which is neither of the format 1 magics, so a tiny or empty file
// needs no special case in the callers.
std::uint32_t MagicOf(std::span<const std::uint8_t> first) {
  return first.size() >= 4 ? package::ReadLe32(first.data()) : 0;
}

PackageListing ListFormat1(const std::string& path, const std::string& name) {
  PackageListing listing;
  const PackageInspection inspection = InspectPackage(path, name);
  // The error is taken over before the header is looked at, because both can be present: a package
  // that decodes but has a bad section is listed with its header, the sections before the bad one,
  // and the error.
  listing.error = inspection.error;
  if (!inspection.header) return listing;
  const PackageHeader& header = *inspection.header;
  listing.hasHeader = true;
  listing.version = header.version;
  listing.compression = header.compression == package::Compression::kLzo1x ? "lzo1x" : "bzip2";
  listing.bodySize = header.uncompressedSize;
  for (const InspectedSection& section : inspection.sections) {
    ListedSection listed;
    // Every tag other than MODI is listed as an addition, so a new format 1 tag would need its own
    // case here.
    listed.kind = section.tag == package::kTagModify ? ListedSection::Kind::kModify
                                                     : ListedSection::Kind::kAdd;
    listed.name = section.name;
    listed.dataLength = section.dataLength;
    listed.finalSize = section.finalSize;
    listing.sections.push_back(std::move(listed));
  }
  return listing;
}

PackageListing ListFormat2(const std::string& path, const std::string& name) {
  PackageListing listing;
  listing.format = PackageFormat::kFormat2;
  const Package2Inspection inspection = InspectPackage2(path, name);
  listing.error = inspection.error;
  if (!inspection.header) return listing;
  listing.hasHeader = true;
  listing.version = inspection.header->version;
  listing.compression = inspection.header->compression == package2::kCompressionXz ? "xz" : "zstd";
  listing.bodySize = inspection.header->bodySize;
  listing.blockState = inspection.blockState;
  for (const InspectedSection2& section : inspection.sections) {
    ListedSection listed;
    const std::uint32_t tag = section.section.tag;
    // Whatever is neither a whole file nor a transformed section is listed as a delta.
    listed.kind = tag == package2::kTagFile          ? ListedSection::Kind::kWholeFile
                  : tag == package2::kTagTransformed ? ListedSection::Kind::kTransformed
                                                     : ListedSection::Kind::kDelta;
    // For other sections the transform name stays empty and both form sizes stay 0, which is how a
    // reader of the listing can tell them apart.
    if (tag == package2::kTagTransformed) {
      listed.transform =
          section.section.transform == package2::kTransformDeflate ? "deflate ranges" : "labels";
      listed.oldFormSize = section.section.oldFormSize;
      listed.newFormSize = section.section.newFormSize;
    }
    listed.name = section.section.name;
    listed.oldSize = section.section.oldSize;
    listed.newSize = section.section.newSize;
    listed.copied = section.copied;
    listed.added = section.added;
    listed.literal = section.literal;
    listed.framed = section.framed;
    listing.sections.push_back(std::move(listed));
  }
  return listing;
}

}  // namespace

PackageFormat PackageBytesFormat(std::span<const std::uint8_t> first) {
  return MagicOf(first) == package2::kMagic ? PackageFormat::kFormat2 : PackageFormat::kFormat1;
}

PackageFormat PackageFileFormat(const std::string& path) {
  const std::unique_ptr<platform::ReadAtFile> file = platform::ReadAtFile::Open(path);
  std::uint8_t magic[4];
  // A file that cannot be opened or holds fewer than four bytes counts as format 1; the format 1
  // reader then meets the same trouble and produces the error. The handle is closed on return, so
  // that reader opens the file anew.
  if (!file || file->ReadAt(0, magic, sizeof magic) != sizeof magic) return PackageFormat::kFormat1;
  return PackageBytesFormat(magic);
}

bool HasPackageMagic(std::span<const std::uint8_t> first) {
  const std::uint32_t magic = MagicOf(first);
  return magic == package::kMagicBzip2 || magic == package::kMagicLzo1x ||
         magic == package2::kMagic;
}

PackageListing ListPackage(const std::string& path, const std::string& name) {
  return PackageFileFormat(path) == PackageFormat::kFormat2 ? ListFormat2(path, name)
                                                            : ListFormat1(path, name);
}

PackageVerification VerifyPackage(const std::string& path, const std::string& name,
                                  const PublisherKeys& keys) {
  PackageVerification result;
  result.format = PackageFileFormat(path);
  if (result.format == PackageFormat::kFormat2) {
    const std::optional<Verification> verification =
        VerifyPackage2File(path, name, keys, &result.error);
    // No verification means the file could not be judged, and result.error has been passed along
    // to say why. A verdict that is not valid still counts as readable, so callers must look at
    // both.
    if (!verification) return result;
    result.readable = true;
    result.verification = *verification;
    return result;
  }
  SignedPackageRead read = ReadSignedPackage(path, keys);
  if (!read.complete) {
    result.error = PackageError{PackageErrorKind::kCannotOpenPackage, name, path, read.system};
    return result;
  }
  result.readable = true;
  result.verification = read.verification;
  // Moved, not copied, since the image holds package bytes and can be large.
  result.image = std::move(read.image);
  return result;
}

std::optional<PackageError> CheckPackageContent(const std::string& path, const std::string& name,
                                                PackageFormat format,
                                                std::span<const std::uint8_t> content,
                                                std::optional<PackedVersion> expected,
                                                PackageHeaderFields* header) {
  if (format == PackageFormat::kFormat2) {
    // A format-2 body can be larger than memory: it is read from the file
    // as the updaters read it, section by section.
    const Package2Inspection inspection = InspectPackage2(path, name);
    // Filled in before any error is returned, so the caller can name the version of a package that
    // is refused. The pointer must not be null.
    if (inspection.header) *header = {inspection.header->version, inspection.header->bodySize};
    if (inspection.error) return inspection.error;
    // The reader's own error wins: a package that is both damaged and of the wrong version is
    // reported as damaged.
    if (inspection.header && expected && inspection.header->version != *expected) {
      return PackageError{PackageErrorKind::kWrongVersion, name, path, {}};
    }
    return std::nullopt;
  }
  // The version is bytes 4 to 7 and the size bytes 8 to 11, so all 12 header bytes must be there;
  // with fewer, *header is left as the caller set it.
  if (content.size() >= package::kHeaderSize) {
    *header = {PackedVersion(package::ReadLe32(content.data() + package::kVersionOffset)),
               package::ReadLe32(content.data() + package::kUncompressedSizeOffset)};
  }
  // Name comes before path here, the reverse of the inspect calls; both are strings, so a swap
  // would compile.
  return CheckPackageBytes(content, name, path, expected, DecodeOptions());
}

}  // namespace velmora
