#include "base/vector_units.h"

#include <atomic>

namespace velmoran::vector_units {
namespace {

std::atomic<bool> g_allowed{true};

bool cpu_has_avx2() {
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

}  // namespace

bool allowed() noexcept {
    return g_allowed.load(std::memory_order_relaxed);
}

bool avx2() noexcept {
    return allowed() && cpu_has_avx2();
}

void allow(bool allowed) noexcept {
    g_allowed.store(allowed, std::memory_order_relaxed);
}

}  // namespace velmoran::vector_units
