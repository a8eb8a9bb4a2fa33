#pragma once

#include "commands.h"

namespace velmora::tool {
// argv without the program name, as UTF-8 texts.
int ToolMain(const Args& argv);
}  // namespace velmora::tool
