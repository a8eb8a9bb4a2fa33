// The C run-time's heap gives back what it can of its free blocks with
// _heapmin; the process heap decommits free pages on its own.
#include <malloc.h>

#include "platform/freed_memory.h"

namespace velmora::platform {

void ReturnFreedMemory() { _heapmin(); }

// The process heap maps a block of more than about a mebibyte on its own
// and unmaps it as it is freed; the smaller ones are left to _heapmin.
void ReturnPagesOf(void*, std::size_t) {}

}  // namespace velmora::platform
