#include "package_report.h"

#include <cstdio>
#include <optional>
#include <string>

#include "console_text.h"
#include "platform/system_error.h"

namespace velmora::tool {

void ReportPackageError(const PackageError& error) {
  // The text is escaped once it is made: the path is shortened before its
  // bytes are escaped, and the text's own line breaks stay.
  const std::optional<std::string> text = PackageErrorText(error);
  const std::string path = Shown(package_messages::Shortened(error.path));
  const std::string line =
      text ? ShownMessage(*text) : "velmora-patch: " + path + " could not be read whole";
  std::fprintf(stderr, "%s\n", line.c_str());
  if (error.system) {
    std::fprintf(stderr, "velmora-patch: %s: %s\n", path.c_str(),
                 platform::SystemErrorText(error.system).c_str());
  }
  std::fflush(stderr);
}

}  // namespace velmora::tool
