#include "commands.h"

namespace velmora::tool {

int RunInspect(const Args&) { return UsageError("'inspect' is not built yet"); }

}  // namespace velmora::tool
