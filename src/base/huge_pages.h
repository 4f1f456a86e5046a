// huge_pages.h: asking the kernel to back a large buffer with huge pages before it is filled.
//
// Filling tens of megabytes of fresh memory in 4 KiB pages costs a fault per page, which on some
// machines takes longer than inflating or scanning the data that goes into it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace velmoran::huge_pages {

// Reserves `capacity` bytes in `buffer` and, when that is large, advises huge pages for it. Only advice:
// nothing changes when the kernel does not take it.
void reserve(std::string& buffer, std::size_t capacity);

// Advises huge pages for the whole huge pages within the `bytes` at `data`, when they are many.
void advise(const void* data, std::size_t bytes);

template <class T>
void reserve(std::vector<T>& buffer, std::size_t capacity) {
    buffer.reserve(capacity);
    advise(buffer.data(), buffer.capacity() * sizeof(T));
}

}  // namespace velmoran::huge_pages
