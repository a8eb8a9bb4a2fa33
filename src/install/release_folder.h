// Where a release folder keeps the manifests and the store
// (docs/manifest-and-store.md): the one place that knows their names, for
// the publisher that writes them and the updater that fetches them by
// address below the feed's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "install/packed_version.h"

namespace velmora {

// "manifest%d.%d.%d.vlmf".
std::string ManifestFileName(PackedVersion version);

// "store/": the folder of the packs, with '/' as a web address has it.
inline constexpr std::string_view kStoreFolder = "store/";

// "pack-%06u.vlpk".
std::string PackFileName(std::uint32_t pack);
// The number of a pack named by PackFileName exactly; nullopt otherwise.
std::optional<std::uint32_t> PackNumberOfName(std::string_view name);

}  // namespace velmora
