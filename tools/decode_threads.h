// N of `--threads N`, for the commands that decode packages (apply, update).
#pragma once

#include <optional>
#include <string>

#include "commands.h"

namespace velmora::tool {

// Takes `--threads N` and `--threads=N` out of args into *text. Returns the
// usage text when N is missing or the option is given twice; N itself is
// checked by ParseThreads.
std::optional<std::string> TakeThreadsOption(Args& args, std::optional<std::string>* text);

// Plain decimal digits, 1 to the decoder's limit.
std::optional<unsigned> ParseThreads(const std::string& text);

// Prints the usage error for an N that ParseThreads refused; returns 2.
int BadThreadsError(const std::string& text);

}  // namespace velmora::tool
