// Whether the tool's standard error is a terminal, where a line can be
// rewritten in place to show progress.
#pragma once

namespace velmora::tool {

bool StandardErrorIsTerminal();

}  // namespace velmora::tool
