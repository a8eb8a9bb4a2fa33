// The physical memory the system reports, whatever of it is in use.
#include <windows.h>

#include "platform/machine_memory.h"

namespace velmora::platform {

std::uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

}  // namespace velmora::platform
