#include "patch/package_inspect.h"

namespace velmora {

PackageInspection InspectPackage(const std::string& path, const std::string& name) {
  PackageInspection result;
  PackageBody body;
  // Inspection shows what a package holds, signed or not.
  result.error =
      LoadPackage(path, name, std::nullopt, &body, ApplyOptions(PublisherKeys(), 0, {}), nullptr);
  if (result.error) return result;
  result.header = body.header;
  result.error = WalkSections(body, name, path, [&](const SectionView& section) {
    result.sections.push_back({section.tag, section.name, section.dataLength, section.finalSize});
    return std::optional<PackageError>();
  });
  return result;
}

}  // namespace velmora
