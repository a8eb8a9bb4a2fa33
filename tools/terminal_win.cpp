// A console or a terminal emulator's pipe both count; _isatty tells a
// console (and Wine's own terminal) from a file or pipe.
#include <io.h>

#include <cstdio>

#include "terminal.h"

namespace velmora::tool {
bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
}  // namespace velmora::tool
