/*
 * Runs the package checks on a file and turns the first problem into an English clause that can
 * follow the package's name. The leading four bytes choose the path: format 2 is inspected through
 * the file, anything else is checked from the bytes in content. Both paths leave their result in
 * one error, which the switch at the end words.
 */
#include "publish/updater_refusal.h"

#include "install/packed_version.h"
#include "patch/package2_apply.h"
#include "patch/format2/layout.h"
#include "patch/format1/layout.h"
#include "patch/format1/reader.h"

namespace velmora::tool {

std::optional<std::string> UpdaterRefusal(const std::string& path,
                                          std::span<const std::uint8_t> content) {
  // Either separator ends the folder part, so "out/patch1.2.3.vlmr" gives "patch1.2.3.vlmr"; a
  // path without one is the name itself.
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  PackedVersion named;
  const bool hasVersion = VersionFromPackageFileName(name, &named);
  // The size test comes first, so content under four bytes is not read here and goes to the other
  // check.
  const bool format2 = content.size() >= 4 && package::ReadLe32(content.data()) == package2::kMagic;
  std::optional<PackageError> error;
  if (format2) {
    // A format-2 body can be larger than memory: it is read from the file
    // as the updaters read it, section by section.
    const Package2Inspection inspection = InspectPackage2(path, name);
    error = inspection.error;
    // The versions are compared only when the inspection found no error and gave a header, and the
    // file name states a version; a package with another name is not refused for its version.
    if (!error && inspection.header && hasVersion && inspection.header->version != named) {
      return "its header says version " + inspection.header->version.ToDisplay() +
             ", its file name " + named.ToDisplay();
    }
  } else {
    error = CheckPackageBytes(content, name, path,
                              hasVersion ? std::optional<PackedVersion>(named) : std::nullopt,
                              DecodeOptions());
  }
  if (!error) return std::nullopt;
  switch (error->kind) {
    case PackageErrorKind::kShortHeader:
    case PackageErrorKind::kShortBody:
      return "it is shorter than a package header";
    case PackageErrorKind::kNotPackage:
      return "it is not a patch package";
    // Both versions are given, the header's read straight from content, so the publisher can see
    // which of the two is off.
    case PackageErrorKind::kWrongVersion:
      return "its header says version " +
             PackedVersion(package::ReadLe32(content.data() + package::kVersionOffset))
                 .ToDisplay() +
             ", its file name " + named.ToDisplay();
    case PackageErrorKind::kBzip2Failed:
    case PackageErrorKind::kLzo1xFailed:
    case PackageErrorKind::kZstdFailed:
      return "its body does not decompress (cut short or damaged)";
    case PackageErrorKind::kZstdLengthMismatch:
      return "its body does not decompress to the size its header declares";
    // These messages can name the expected size because it is read back from the header field in
    // content; the Zstandard message above gives no number.
    case PackageErrorKind::kBzip2LengthMismatch:
    case PackageErrorKind::kLzo1xLengthMismatch:
      return "its body does not decompress to the " +
             std::to_string(package::ReadLe32(content.data() + package::kUncompressedSizeOffset)) +
             " bytes its header declares";
    case PackageErrorKind::kInvalidSection:
      return "its body holds an invalid section";
    // Kinds without wording of their own share the general sentence below. They are listed instead
    // of caught by a default, so a compiler can warn when a new kind is not handled.
    case PackageErrorKind::kCannotOpenPackage:
    case PackageErrorKind::kNoValidSignature:
    case PackageErrorKind::kCannotOpenModified:
    case PackageErrorKind::kCannotOpenAdded:
    case PackageErrorKind::kWriteFailed:
    case PackageErrorKind::kNotOldVersion:
    case PackageErrorKind::kCannotReplace:
    case PackageErrorKind::kNoRoom:
      break;
  }
  return "it cannot be read as a package";
}

}  // namespace velmora::tool
