/*
 * Pulls the thread count out of a command's arguments in two steps: the option's text is taken out
 * first, then checked as a number.
 */
#include "decode_threads.h"

#include <utility>

#include "commands.h"
#include "patch/bzip2_parallel.h"

namespace velmora::tool {

std::optional<std::string> TakeThreadsOption(Args& args, std::optional<std::string>* text) {
  // The other arguments gather here in their order and replace args only on success, so an error
  // return leaves args as it was.
  Args rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--threads") {
      if (i + 1 >= args.size()) return "'--threads' needs a number";
      if (*text) return "'--threads' given twice";
      *text = args[++i];
    } else if (arg.rfind("--threads=", 0) == 0) {
      if (*text) return "'--threads' given twice";
      *text = arg.substr(10);
    } else {
      rest.push_back(arg);
    }
  }
  args = std::move(rest);
  return std::nullopt;
}

std::optional<unsigned> ParseThreads(const std::string& text) {
  // Two digits at most keep value at 99 or below, so it cannot overflow; "01" gives 1, "100" is
  // refused unread.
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
