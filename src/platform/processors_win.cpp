// The process affinity mask covers the processors of one processor group,
// which is all a process starts with unless it asks for more; a mask that
// cannot be read falls back to the hardware threads.
#include <windows.h>

#include <bit>
#include <thread>

#include "platform/processors.h"

namespace velmora::platform {

unsigned UsableProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace velmora::platform
