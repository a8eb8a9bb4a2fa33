// The publisher key of the fuzzing runs: the seeds are signed with it and
// the harness checks signatures against it, so a seed reaches the whole
// signature check and a mutation of it the refusals.
#pragma once

#include <array>

#include "patch/signature.h"

namespace velmora::fuzz {

inline SecretKey FuzzSecretKey() {
  std::array<std::uint8_t, signature::kSeedSize> seed;
  seed.fill(0x5A);
  return SecretKey::FromSeed(seed);
}

}  // namespace velmora::fuzz
