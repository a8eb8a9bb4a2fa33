// The publisher's view of a zip-style archive: its deflate streams found
// by their content (local entry headers followed by a raw deflate stream,
// wherever they are, so that archives inside other files count too), and
// the old and new forms of an XDLT section with deflate ranges: streams that
// both versions hold byte for byte stay as they are, changed ones are
// inflated, and a new one only where zlib gives its exact bytes back with
// parameters the recipe can record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "patch/deflate_ranges.h"

namespace velmora::package {

struct DeflateForms {
  DeflateRecipe recipe;
  std::vector<unsigned char> oldForm;
  std::vector<unsigned char> newForm;
};

// The forms of oldData and newData, or nullopt when newData holds no
// changed deflate stream that zlib rebuilds (then a plain delta is as
// good). threads: for the search of the parameters; 0 takes every one.
std::optional<DeflateForms> FindDeflateForms(std::span<const unsigned char> oldData,
                                             std::span<const unsigned char> newData,
                                             unsigned threads = 0);

}  // namespace velmora::package
