// The affinity mask rather than the online count: a process started under
// `taskset` or in a container limited to some CPUs would otherwise start a
// thread per CPU of the machine and have them share the few it may use.
// The mask is read in a size that grows until the kernel accepts it, so
// machines with more CPUs than CPU_SETSIZE are counted too.
#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <thread>

#include "platform/processors.h"

namespace velmora::platform {

unsigned UsableProcessorCount() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    struct SetDeleter {
      void operator()(cpu_set_t* set) const { CPU_FREE(set); }
    };
    const std::unique_ptr<cpu_set_t, SetDeleter> set(CPU_ALLOC(cpus));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    if (errno != EINVAL) break;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace velmora::platform
