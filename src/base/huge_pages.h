// huge_pages.h: asking the kernel to back a large buffer with huge pages before it is filled.
//
// Filling tens of megabytes of fresh memory in 4 KiB pages costs a fault per page, which on some
// machines takes longer than inflating or scanning the data that goes into it.
#pragma once
#include <cstddef>
#include <string>

namespace velmoran::huge_pages {

// Reserves `capacity` bytes in `buffer` and, when that is large, advises huge pages for it. Only advice:
// nothing changes when the kernel does not take it.
void reserve(std::string& buffer, std::size_t capacity);

}  // namespace velmoran::huge_pages
