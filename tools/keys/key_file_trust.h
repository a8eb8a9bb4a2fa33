// Whether a key file can be trusted to be the one its owner put there. A
// key file that another user owns, or that others could change or swap
// (it, or its folder, can be written by others), may hold their key:
// signing with it signs for them, and building it in trusts their
// packages. The tools and the build's key check refuse such a file rather
// than warn, since a warning scrolls past unread in a release script.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::tool {

// What makes the key file at path untrustworthy, as the
// end of a sentence that starts with the file's name; nullopt when nothing
// does. The owner must be the user who runs the program, or root; neither
// the file nor its folder may be writable by group or others, except a
// folder with the sticky bit (such as /tmp), where only a file's owner can
// remove or rename it. Always nullopt on Windows, where access rules, not
// owners and mode bits, decide who may change a file.
std::optional<std::string> KeyFileTrustProblem(const std::filesystem::path& path);

}  // namespace velmora::tool
