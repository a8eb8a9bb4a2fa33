/*
 * Asks isatty whether standard error's descriptor is a terminal.
 */
#include "console/terminal.h"

#include <unistd.h>

namespace velmora::tool {

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace velmora::tool
