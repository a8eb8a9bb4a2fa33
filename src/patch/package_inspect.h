// Reads a package's header and section list without touching any game
// file, for the inspect command. A broken package gives the same error
// value as the applier would return for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patch/format1/reader.h"

namespace velmora {

struct InspectedSection {
  std::uint32_t tag = 0;
  std::string name;  // UTF-8, as appended to the game directory
  std::uint32_t dataLength = 0;
  std::uint32_t finalSize = 0;  // meaningful for MODI only
};

struct PackageInspection {
  // The header, once the package was loaded and decompressed.
  std::optional<PackageHeader> header;
  // The well-formed sections in order, up to the first invalid one.
  std::vector<InspectedSection> sections;
  // What makes the package invalid; nullopt when the walk reached the
  // terminating tag.
  std::optional<PackageError> error;
};

// Loads path (named name in the error) without checking its version and
// lists its sections. Throws std::bad_alloc when a buffer cannot be had.
PackageInspection InspectPackage(const std::string& path, const std::string& name);

// The same for a package held in memory (named name, at path, in the
// error); nothing is read from the disk.
PackageInspection InspectPackageBytes(std::span<const std::uint8_t> bytes, const std::string& name,
                                      const std::string& path);

}  // namespace velmora
