// Reads a package's header and section list without touching any game
// file, for the inspect command. A broken package is reported through the
// message box sink exactly as the applier would report it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch/package_reader.h"

namespace velmora {

struct InspectedSection {
  std::uint32_t tag = 0;
  std::string name;  // UTF-8, as appended to the game directory
  std::uint32_t dataLength = 0;
  std::uint32_t finalSize = 0;  // meaningful for MODI only
};

struct PackageInspection {
  LoadStatus load = LoadStatus::kCannotOpen;
  PackageHeader header;  // valid when load is kOk
  // The well-formed sections in order, up to the first invalid one.
  std::vector<InspectedSection> sections;
  // True when the walk reached the terminating tag: the package is valid.
  bool complete = false;
};

// Loads path (named name in messages) without checking its version and
// lists its sections. Throws std::bad_alloc when a buffer cannot be had.
PackageInspection InspectPackage(const std::string& path, const std::string& name,
                                 MessageBoxSink& messages);

}  // namespace velmora
