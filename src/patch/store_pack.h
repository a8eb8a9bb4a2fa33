// The store's pieces (docs/manifest-and-store.md): each block of a content
// as one zstd frame that decodes alone, so that a range request of a pack
// fetches exactly the pieces it needs and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "patch/content_hash.h"

namespace velmora {

// The decoder's largest window (log2): one block.
inline constexpr int kPieceWindowLog = 23;

// One block as a piece: a zstd frame that records its content size.
std::vector<std::uint8_t> CompressPiece(std::span<const std::uint8_t> block, int level);

// Decodes a piece into *block and checks it against the block's length and
// hash; the problem in English, or nullopt when it is that block.
std::optional<std::string> DecodePiece(std::span<const std::uint8_t> piece,
                                       std::uint32_t blockLength, const ContentHashValue& hash,
                                       std::vector<std::uint8_t>* block);

}  // namespace velmora
