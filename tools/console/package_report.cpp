#include "console/package_report.h"

#include <optional>
#include <string>

#include "console/console_text.h"
#include "console/output.h"
#include "patch/format1/layout.h"
#include "platform/system_error.h"

namespace velmora::tool {

void ReportPackageError(const PackageError& error) {
  // The text is escaped once it is made: the path is shortened before its
  // bytes are escaped, and the text's own line breaks stay.
  const std::optional<std::string> text = PackageErrorText(error);
  const std::string path = Shown(package_messages::Shortened(error.path));
  if (text) {
    PrintPlayerText(ShownMessage(*text));
  } else {
    PrintDiagnostic(path + " could not be read whole");
  }
  if (error.system) {
    PrintDiagnostic(path + ": " + platform::SystemErrorText(error.system));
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
