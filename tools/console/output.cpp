/*
 * Joins lead, text and line break into one string before a single call to WriteOut or WriteErr,
 * which pick the stream.
 */
#include "console/output.h"

#include <string>

namespace velmora::tool {

namespace {

void Line(void (*write)(std::string_view), std::string_view lead, std::string_view text) {
  std::string line;
  line.reserve(lead.size() + text.size() + 1);
  line.append(lead).append(text).push_back('\n');
  write(line);
}

}  // namespace

void PrintResult(std::string_view line) { Line(WriteOut, "", line); }
void PrintPlayerText(std::string_view text) { Line(WriteErr, "", text); }
void PrintDiagnostic(std::string_view text) { Line(WriteErr, "velmora-patch: ", text); }
void PrintWarning(std::string_view text) { Line(WriteErr, "velmora-patch: warning: ", text); }

// Only a count of exactly 1 takes the singular, so zero gives "0 bytes".
std::string Counted(std::uint64_t count, std::string_view one, std::string_view more) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : more);
}

}  // namespace velmora::tool
