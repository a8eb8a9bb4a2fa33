#include "commands.h"

namespace velmora::tool {

int RunApply(const Args&) { return UsageError("'apply' is not built yet"); }

}  // namespace velmora::tool
