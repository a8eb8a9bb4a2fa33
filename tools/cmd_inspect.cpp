// velmora-patch inspect PACKAGE: the header and the section list, without
// touching any game file.
#include <cstdio>
#include <string>

#include "commands.h"
#include "console_text.h"
#include "package_report.h"
#include "patch/package_inspect.h"

namespace velmora::tool {

namespace {

const char* CompressionName(package::Compression compression) {
  return compression == package::Compression::kLzo1x ? "lzo1x" : "bzip2";
}

}  // namespace

int RunInspect(const Args& args) {
  if (args.size() != 1) return UsageError("'inspect' takes one PACKAGE");
  const std::string& package = args.front();
  const std::size_t cut = package.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  if (name.empty()) return UsageError("PACKAGE names a directory, not a package file");

  const PackageInspection inspection = InspectPackage(package, name);
  if (!inspection.header) {
    ReportPackageError(*inspection.error);
    return 1;
  }

  const PackageHeader& header = *inspection.header;
  std::printf("package: %s\n", Shown(name).c_str());
  std::printf("compression: %s\n", CompressionName(header.compression));
  std::printf("version: %s\n", header.version.ToDisplay().c_str());
  std::printf("uncompressed size: %u\n", static_cast<unsigned>(header.uncompressedSize));
  for (const InspectedSection& section : inspection.sections) {
    if (section.tag == package::kTagModify) {
      std::printf("MODI %s data %u final %u\n", Shown(section.name).c_str(),
                  static_cast<unsigned>(section.dataLength),
                  static_cast<unsigned>(section.finalSize));
    } else {
      std::printf("ADDF %s data %u\n", Shown(section.name).c_str(),
                  static_cast<unsigned>(section.dataLength));
    }
  }
  std::fflush(stdout);
  if (!inspection.error) return 0;
  ReportPackageError(*inspection.error);
  return 1;
}

}  // namespace velmora::tool
