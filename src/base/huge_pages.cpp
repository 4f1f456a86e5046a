#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace velmoran::huge_pages {

namespace {
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Below a few huge pages the advice saves little and may waste up to a page's worth of memory.
constexpr std::size_t kWorthIt = 4 * kHugePage;
}  // namespace

void reserve(std::string& buffer, std::size_t capacity) {
    buffer.reserve(capacity);
    if (capacity < kWorthIt) return;
    auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t last = (start + buffer.capacity()) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace velmoran::huge_pages
