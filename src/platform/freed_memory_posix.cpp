// glibc keeps freed chunks of every thread's arena; malloc_trim gives back
// the whole free pages among them, not only at the heap's end. Other C
// libraries on POSIX have no such call and give nothing back here.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/freed_memory.h"

namespace velmora::platform {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace velmora::platform
