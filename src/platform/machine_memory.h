// How much memory the machine has, and how much this process has taken, for
// work that sizes itself to them.
#pragma once

#include <cstdint>

namespace velmora::platform {

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t PhysicalMemoryBytes();

// The most physical memory this process has held at once so far (its peak
// resident set or working set), in bytes; 0 when the system does not say.
std::uint64_t PeakResidentBytes();

// The physical memory this process holds now (its resident set or working
// set, mapped files' pages included), in bytes; 0 when the system does not
// say.
std::uint64_t ResidentBytes();

}  // namespace velmora::platform
