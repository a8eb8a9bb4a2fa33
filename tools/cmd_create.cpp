#include "commands.h"

namespace velmora::tool {

// Rejects every call with a usage error, reading no arguments.
int RunCreate(const Args&) { return UsageError("'create' is not built yet"); }

}  // namespace velmora::tool
