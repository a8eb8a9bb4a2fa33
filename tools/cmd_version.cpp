#include "commands.h"

namespace velmora::tool {

int RunVersion(const Args&) { return UsageError("'version' is not built yet"); }

}  // namespace velmora::tool
