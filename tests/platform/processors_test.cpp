// The decoder's default thread count is the processor count, within the
// decoder's limit, on every platform.
#include <gtest/gtest.h>

#include <algorithm>

#include "patch/bzip2_parallel.h"
#include "platform/processors.h"

namespace velmora::platform {
namespace {

TEST(Processors, DefaultThreadsAreTheUsableProcessorsWithinTheLimit) {
  EXPECT_GE(UsableProcessorCount(), 1u);
  EXPECT_EQ(DefaultDecodeThreads(), std::min(UsableProcessorCount(), kMaxDecodeThreads));
}

}  // namespace
}  // namespace velmora::platform
