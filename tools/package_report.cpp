#include "package_report.h"

#include <cstdio>
#include <optional>
#include <string>

#include "console_text.h"
#include "platform/system_error.h"

namespace velmora::tool {

void ReportPackageError(const PackageError& error) {
  // The name and the path are shown escaped before they are put into the
  // text, so that the text's own line breaks stay.
  PackageError shown = error;
  shown.package = Shown(error.package);
  shown.path = Shown(error.path);
  const std::optional<std::string> text = PackageErrorText(shown);
  const std::string line =
      text ? *text : "velmora-patch: " + shown.path + " could not be read whole";
  std::fprintf(stderr, "%s\n", line.c_str());
  if (error.system) {
    std::fprintf(stderr, "velmora-patch: %s: %s\n", shown.path.c_str(),
                 platform::SystemErrorText(error.system).c_str());
  }
  std::fflush(stderr);
}

}  // namespace velmora::tool
