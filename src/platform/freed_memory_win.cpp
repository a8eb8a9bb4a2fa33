// The C run-time's heap gives back what it can of its free blocks with
// _heapmin; the process heap decommits free pages on its own.
#include <malloc.h>

#include "platform/freed_memory.h"

namespace velmora::platform {

void ReturnFreedMemory() { _heapmin(); }

}  // namespace velmora::platform
