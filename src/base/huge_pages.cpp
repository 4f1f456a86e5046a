#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace velmoran::huge_pages {

namespace {
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Below a few huge pages the advice saves little and may waste up to a page's worth of memory.
constexpr std::size_t kWorthIt = 4 * kHugePage;
}  // namespace

void advise(const void* data, std::size_t bytes) {
    if (bytes < kWorthIt) return;
    auto start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reserve(std::string& buffer, std::size_t capacity) {
    buffer.reserve(capacity);
    if (capacity < kWorthIt) return;
    advise(buffer.data(), buffer.capacity());
}

}  // namespace velmoran::huge_pages
