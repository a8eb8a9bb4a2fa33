#include "patch/package_inspect.h"

#include "platform/message_box.h"

namespace velmora {

PackageInspection InspectPackage(const std::string& path, const std::string& name,
                                 MessageBoxSink& messages) {
  PackageInspection result;
  PackageBody body;
  result.load = LoadPackage(path, name, std::nullopt, messages, &body);
  if (result.load != LoadStatus::kOk) return result;
  result.header = body.header;

  std::size_t offset = 0;
  for (;;) {
    SectionView section;
    const SectionStatus status = ReadSection(body.bytes.get(), body.size, offset, &section);
    if (status == SectionStatus::kEnd) {
      result.complete = true;
      return result;
    }
    if (status == SectionStatus::kInvalid) {
      messages.ShowError(name + std::string(package_messages::kInvalidSection));
      return result;
    }
    result.sections.push_back(
        {section.tag, std::move(section.name), section.dataLength, section.finalSize});
    offset = section.next;
  }
}

}  // namespace velmora
