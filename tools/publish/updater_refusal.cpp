#include "publish/updater_refusal.h"

#include "install/packed_version.h"

namespace velmora::tool {

std::optional<std::string> UpdaterRefusal(const std::string& path, PackageFormat format,
                                          std::span<const std::uint8_t> content) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  PackedVersion named;
  const bool hasVersion = VersionFromPackageFileName(name, &named);
  PackageHeaderFields header;
  const std::optional<PackageError> error =
      CheckPackageContent(path, name, format, content,
                          hasVersion ? std::optional<PackedVersion>(named) : std::nullopt, &header);
  if (!error) return std::nullopt;
  switch (error->kind) {
    case PackageErrorKind::kShortHeader:
    case PackageErrorKind::kShortBody:
      return "it is shorter than a package header";
    case PackageErrorKind::kNotPackage:
      return "it is not a patch package";
    case PackageErrorKind::kWrongVersion:
      return "its header says version " + header.version.ToDisplay() + ", its file name " +
             named.ToDisplay();
    case PackageErrorKind::kBzip2Failed:
    case PackageErrorKind::kLzo1xFailed:
    case PackageErrorKind::kZstdFailed:
      return "its body does not decompress (cut short or damaged)";
    case PackageErrorKind::kZstdLengthMismatch:
      return "its body does not decompress to the size its header declares";
    case PackageErrorKind::kBzip2LengthMismatch:
    case PackageErrorKind::kLzo1xLengthMismatch:
      return "its body does not decompress to the " + std::to_string(header.bodySize) +
             " bytes its header declares";
    case PackageErrorKind::kInvalidSection:
      return "its body holds an invalid section";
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
