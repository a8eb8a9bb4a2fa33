// Applying one patch package to a game directory: the package is checked,
// decompressed and its sections written, and what stopped it comes back as
// a value. Nothing here shows anything: the dialog's CPatchApplier, one
// floor up, and the command line decide how to tell the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "patch/apply_options.h"
#include "patch/package_error.h"
#include "patch/signature.h"

namespace velmora {

namespace platform {
class File;
}

// Applies the package packageDir + name to gameDir, expecting version in
// its header. nullopt when the whole
// package was applied; else what stopped it, with the sections before it
// applied. Shows nothing. Throws std::bad_alloc when a buffer cannot be had.
// A bzip2 body is decoded with the options' threads and progress hook.
// With the options' keys, only a package signed by one of them is applied (kNoValidSignature
// before anything is touched otherwise); *verification, when given,
// receives the signature's verdict once it was checked.
[[nodiscard]] std::optional<PackageError> ApplyPackageFile(const PackageTarget& package,
                                                           const ApplyOptions& options,
                                                           Verification* verification);

// Writes the chunk list data[0, length) (records of Skip, N, N bytes) to
// file: each Skip moves the position from where it stands, then the N
// bytes are written in one write. Stops at a record that does not fit in
// length, and at a move that fails. False when a move or a write failed;
// the file's LastError() then tells why.
bool ApplyChunkList(platform::File& file, const unsigned char* data, std::uint32_t length);

}  // namespace velmora
