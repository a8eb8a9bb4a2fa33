// Replacing a package file with its signed form as the file it was: the
// same name, permissions and (where the signer may) owner, on disk before
// the new name is in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace velmora::tool {

// Replaces the regular file at path with bytes, atomically: a new file
// next to it gets the old one's mode and owner (on Windows, ReplaceFile
// carries over its attributes and access rules), is flushed to disk and
// renamed over it, and on POSIX the folder is flushed too (NTFS journals
// the rename itself). Refuses, before writing
// anything, a file that is read-only, has other hard links (which would go
// on holding the old bytes) or is no regular file. Throws
// std::runtime_error naming path; the new file is removed on failure.
void ReplaceFileKeepingIt(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace velmora::tool
