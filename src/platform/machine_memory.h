// How much memory the machine has, for work that sizes itself to it.
#pragma once

#include <cstdint>

namespace velmora::platform {

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t PhysicalMemoryBytes();

}  // namespace velmora::platform
