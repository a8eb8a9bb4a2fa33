// The processor count follows the affinity mask, as under `taskset -c 0,1`,
// and so does the decoder's default thread count.
#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "patch/bzip2_parallel.h"
#include "platform/processors.h"

namespace velmora::platform {
namespace {

// Narrows this thread's mask (the one sched_getaffinity(0) reads) for the
// test's length.
class NarrowedAffinity {
 public:
  NarrowedAffinity() { m_ok = sched_getaffinity(0, sizeof m_saved, &m_saved) == 0; }
  ~NarrowedAffinity() {
    if (m_ok) sched_setaffinity(0, sizeof m_saved, &m_saved);
  }
  NarrowedAffinity(const NarrowedAffinity&) = delete;
  NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;

  std::vector<int> Allowed() const {
    std::vector<int> cpus;
    for (int cpu = 0; m_ok && cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &m_saved)) cpus.push_back(cpu);
    }
    return cpus;
  }
  bool KeepOnly(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  }

 private:
  cpu_set_t m_saved{};
  bool m_ok = false;
};

TEST(Processors, CountTheAffinityMask) {
  NarrowedAffinity affinity;
  const std::vector<int> allowed = affinity.Allowed();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(UsableProcessorCount(), allowed.size());
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() < n) continue;
    SCOPED_TRACE(n);
    ASSERT_TRUE(affinity.KeepOnly({allowed.begin(), allowed.begin() + static_cast<long>(n)}));
    EXPECT_EQ(UsableProcessorCount(), n);
    EXPECT_EQ(DefaultDecodeThreads(), n);
  }
}

}  // namespace
}  // namespace velmora::platform
