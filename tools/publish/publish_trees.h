// Publishing whole game trees into a release folder: a signed manifest of
// every file of each version, and the store of their contents, each block
// kept once across every version the folder has ever published
// (docs/manifest-and-store.md).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "install/packed_version.h"
#include "patch/signature.h"

namespace velmora::tool {

struct PublishedTree {
  PackedVersion version;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t newBlocks = 0;       // blocks the store did not hold yet
  std::uint64_t newStoredBytes = 0;  // what they added to the store
};

struct TreePublishOptions {
  std::string game;
  int level = 12;
  unsigned threads = 1;
};

// Publishes each tree (a folder whose var/kiv/update.ini names its version)
// into releaseDir (ending in a separator), signed with key. Manifests the
// folder holds already must be signed by key for options.game. Throws
// std::runtime_error with the problem; what was written before stays valid.
std::vector<PublishedTree> PublishTrees(const std::string& releaseDir,
                                        const std::vector<std::string>& trees, const SecretKey& key,
                                        const TreePublishOptions& options);

}  // namespace velmora::tool
