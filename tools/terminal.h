// Whether standard error is a terminal, where a progress line may be drawn
// and redrawn; in a pipe or file it would only add noise.
#pragma once

namespace velmora::tool {
bool StandardErrorIsTerminal();
}  // namespace velmora::tool
