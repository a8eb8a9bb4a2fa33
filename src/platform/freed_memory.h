// Gives the system back the pages of memory that was freed but that the C
// library's allocator keeps for later: a large result copied together
// from many pieces would otherwise stand twice in memory, the pieces
// being freed into the allocator's lists rather than to the system.
#pragma once

namespace velmora::platform {

void ReturnFreedMemory();

}  // namespace velmora::platform
