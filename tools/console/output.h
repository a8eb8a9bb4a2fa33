// Everything velmora-patch writes, in one style:
//   - results (what a command was asked for) on standard output, bare;
//   - the player's texts (the updater's own words) on standard error, bare
//     and exactly as the updater shows them;
//   - the tool's own diagnostics on standard error as "velmora-patch: ...",
//     warnings as "velmora-patch: warning: ...".
// Each text leaves in one piece: a console that decodes every write on its
// own would otherwise show a character split between two writes as
// garbage. The callers show names with Shown() first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::tool {

// text, as it is, on standard output or standard error; flushed, so that
// the two streams stay in order. In a Windows console the text is handed
// over as UTF-16; pipes and files get the UTF-8 bytes.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// For a signal or console control handler, while the program's own writes
// may be stopped halfway: text on standard error without stdio (and, on
// POSIX, without allocating).
void WriteErrFromHandler(std::string_view text);

// line and a line break on standard output.
void PrintResult(std::string_view line);
// A player's text and a line break on standard error.
void PrintPlayerText(std::string_view text);
// "velmora-patch: " + text and a line break on standard error.
void PrintDiagnostic(std::string_view text);
// "velmora-patch: warning: " + text and a line break on standard error.
void PrintWarning(std::string_view text);

// count and the noun as given for one or for more: "1 file", "2 files".
std::string Counted(std::uint64_t count, std::string_view one, std::string_view more);

}  // namespace velmora::tool
