// The whole pages inside a run of bytes, for the calls that hand pages back
// to the system (which take page-aligned ranges only, and would take the
// neighbours' bytes with a page that is only partly the run's). Shared by
// the platform twins; the page size is each system's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::platform {

struct PageRun {
  std::uintptr_t address = 0;
  std::size_t length = 0;  // 0: no whole page lies inside
};

inline PageRun WholePagesOf(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page) {
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  if (last <= first) return {};
  return {first, static_cast<std::size_t>(last - first)};
}

}  // namespace velmora::platform
