// glibc keeps freed chunks of every thread's arena; malloc_trim gives back
// the whole free pages among them, not only at the heap's end. Other C
// libraries on POSIX have no such call and give nothing back here. A
// system header comes first: it is what defines __GLIBC__.
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

#include "platform/freed_memory.h"
#include "platform/page_run.h"

namespace velmora::platform {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The allocator's own words about a block in use lie outside it; it writes
// into the block only as it is freed, after this, on a page that then
// comes back as zeros.
void ReturnPagesOf(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const PageRun run = WholePagesOf(begin, begin + size, page);
  if (run.length != 0) madvise(reinterpret_cast<void*>(run.address), run.length, MADV_DONTNEED);
}

}  // namespace velmora::platform
