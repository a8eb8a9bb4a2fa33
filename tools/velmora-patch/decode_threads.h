// N of `--threads N`, for the commands that decode packages (apply, update).
#pragma once

#include <optional>
#include <string>

#include "commands.h"

namespace velmora::tool {

// Plain decimal digits, 1 to the decoder's limit.
std::optional<unsigned> ParseThreads(const std::string& text);

// Prints the usage error for an N that ParseThreads refused; returns 2.
int BadThreadsError(const std::string& text);

}  // namespace velmora::tool
