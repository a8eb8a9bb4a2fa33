// What the process holds now follows the memory it touches and gives back,
// on every platform.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/freed_memory.h"
#include "platform/machine_memory.h"

namespace velmora::platform {
namespace {

TEST(MachineMemory, ResidentBytesFollowTouchedAndReturnedPages) {
  constexpr std::size_t kBlock = std::size_t{64} << 20;
  const std::uint64_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  std::vector<unsigned char> block(kBlock);
  std::memset(block.data(), 1, block.size());
  const std::uint64_t touched = ResidentBytes();
  EXPECT_GE(touched, before + kBlock / 2);
  FreeWithPages(block);
  EXPECT_LE(ResidentBytes(), touched - kBlock / 2);
}

}  // namespace
}  // namespace velmora::platform
