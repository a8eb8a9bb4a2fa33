// The pages the kernel counts as physical memory; a container's memory
// limit is not looked at, so a publisher in one passes --memory.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "platform/machine_memory.h"

namespace velmora::platform {

std::uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t PeakResidentBytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss <= 0) return 0;
  // Linux counts it in KiB.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

std::uint64_t ResidentBytes() {
  // Linux's own count, in pages: the second of statm's fields.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (read != 2 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace velmora::platform
