// Gives the system back the pages of memory that was freed but that the C
// library's allocator keeps for later: a large result copied together
// from many pieces would otherwise stand twice in memory, the pieces
// being freed into the allocator's lists rather than to the system.
#pragma once

#include <cstddef>

namespace velmora::platform {

void ReturnFreedMemory();

// Gives the system back the whole pages inside [data, data + size), a
// block the caller is done with and frees next: its contents are lost. A
// trim finds only the free blocks the allocator still has whole in its
// lists; one merged into the free end of a thread's heap keeps its pages.
void ReturnPagesOf(void* data, std::size_t size);

}  // namespace velmora::platform
