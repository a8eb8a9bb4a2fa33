#include "console/terminal.h"

#include <io.h>

#include <cstdio>

namespace velmora::tool {

// A console; a pipe or a file is not one.
bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace velmora::tool
