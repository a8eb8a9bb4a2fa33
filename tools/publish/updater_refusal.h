// What sign and verify check besides the signature: that an updater would
// take the package at all, so that a package is never signed, or called
// valid, only to be refused by every player's updater.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmora::tool {

// Why an updater would refuse the package file at path whose bytes before
// any signature block are content, in English; nullopt when it would take
// it. The header's version is held against the file name's when the file
// is named patchX.Y.Z.vlmr.
std::optional<std::string> UpdaterRefusal(const std::string& path,
                                          std::span<const std::uint8_t> content);

}  // namespace velmora::tool
