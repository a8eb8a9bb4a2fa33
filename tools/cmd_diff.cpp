#include "commands.h"

namespace velmora::tool {

// Answers every call with a usage error and compares nothing.
int RunDiff(const Args&) { return UsageError("'diff' is not built yet"); }

}  // namespace velmora::tool
