#include "package_report.h"

#include <cstdio>
#include <optional>
#include <string>

#include "platform/system_error.h"

namespace velmora::tool {

void ReportPackageError(const PackageError& error) {
  const std::optional<std::string> text = PackageErrorText(error);
  const std::string line =
      text ? *text : "velmora-patch: " + error.path + " could not be read whole";
  std::fprintf(stderr, "%s\n", line.c_str());
  if (error.system) {
    std::fprintf(stderr, "velmora-patch: %s: %s\n", error.path.c_str(),
                 platform::SystemErrorText(error.system).c_str());
  }
  std::fflush(stderr);
}

}  // namespace velmora::tool
