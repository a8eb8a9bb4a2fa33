#include "package_report.h"

#include <optional>
#include <string>

#include "console_text.h"
#include "output.h"
#include "patch/package_layout.h"
#include "platform/system_error.h"

namespace velmora::tool {

void ReportPackageError(const PackageError& error) {
  // The name and the path are shown escaped before they are put into the
  // text, so that the text's own line breaks stay.
  PackageError shown = error;
  shown.package = Shown(error.package);
  shown.path = Shown(error.path);
  const std::optional<std::string> text = PackageErrorText(shown);
  if (text) {
    PrintPlayerText(*text);
  } else {
    PrintDiagnostic(shown.path + " could not be read whole");
  }
  if (error.system) {
    PrintDiagnostic(shown.path + ": " + platform::SystemErrorText(error.system));
  }
}

void PrintPlannedWrites(const std::string& package, const std::vector<PlannedWrite>& writes) {
  const std::string lead = Shown(package) + ": would ";
  for (const PlannedWrite& write : writes) {
    const std::string size = Counted(write.size, "byte", "bytes");
    if (write.tag == package::kTagModify) {
      PrintResult(lead + "modify " + Shown(write.name) + " (to " + size + ")");
    } else {
      PrintResult(lead + "add " + Shown(write.name) + " (" + size + ")");
    }
  }
}

}  // namespace velmora::tool
