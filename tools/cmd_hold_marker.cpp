#include "commands.h"

namespace velmora::tool {

// Refuses every call with a usage error and holds nothing.
int RunHoldMarker(const Args&) { return UsageError("'hold-marker' is not built yet"); }

}  // namespace velmora::tool
