/*
 * Lists a format 1 package by decoding it and recording each section the walk reports, with no
 * version expected and no publisher keys given; the file variant only loads the bytes and passes
 * them on to the in-memory one.
 */
#include "patch/package_inspect.h"

namespace velmora {

PackageInspection InspectPackage(const std::string& path, const std::string& name) {
  // Inspection shows what a package holds, signed or not.
  PackageFileBytes read;
  if (std::optional<PackageError> error =
          ReadPackageFile(path, name, std::nullopt, PublisherKeys(), &read, nullptr)) {
    PackageInspection result;
    result.error = error;
    return result;
  }
  return InspectPackageBytes(read.Bytes(), name, path);
}

PackageInspection InspectPackageBytes(std::span<const std::uint8_t> bytes, const std::string& name,
                                      const std::string& path) {
  PackageInspection result;
  PackageBody body;
  result.error = DecodePackage(bytes, name, path, std::nullopt, DecodeOptions(), &body);
  if (result.error) return result;
  // Set before the walk, so an invalid section still leaves the header and the sections already
  // recorded.
  result.header = body.header;
  result.error = WalkSections(body, name, path, [&](const SectionView& section) {
    result.sections.push_back({section.tag, section.name, section.dataLength, section.finalSize});
    return std::optional<PackageError>();
  });
  return result;
}

}  // namespace velmora
