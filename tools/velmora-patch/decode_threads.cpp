/*
 * Turns the text after `--threads` into a thread count and words the usage error for a text it
 * refuses.
 */
#include "decode_threads.h"

#include <string>

#include "commands.h"
#include "patch/bzip2_parallel.h"

namespace velmora::tool {

std::optional<unsigned> ParseThreads(const std::string& text) {
  // Two digits at most keep the sum at 99 or less, so it cannot overflow; "007" is refused here.
  if (text.empty() || text.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > kMaxDecodeThreads) return std::nullopt;
  return value;
}

int BadThreadsError(const std::string& text) {
  return UsageError("'--threads' takes a number from 1 to " + std::to_string(kMaxDecodeThreads) +
                    ", not '" + text + "'");
}

}  // namespace velmora::tool
