// Gives the system back the pages of memory that was freed but that the C
// library's allocator keeps for later: a large result copied together
// from many pieces would otherwise stand twice in memory, the pieces
// being freed into the allocator's lists rather than to the system.
#pragma once

#include <cstddef>
#include <vector>

namespace velmora::platform {

void ReturnFreedMemory();

// Gives the system back the whole pages inside [data, data + size), a
// block the caller is done with and frees next: its contents are lost. A
// trim finds only the free blocks the allocator still has whole in its
// lists; one merged into the free end of a thread's heap keeps its pages.
void ReturnPagesOf(void* data, std::size_t size);

// Frees a vector with its pages given back first: freed, its block may
// stay with the allocator, pages and all, whatever the trim.
template <typename T>
void FreeWithPages(std::vector<T>& vector) {
  ReturnPagesOf(vector.data(), vector.capacity() * sizeof(T));
  std::vector<T>().swap(vector);
}

}  // namespace velmora::platform
