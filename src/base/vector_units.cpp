/*
 * Combines a process-wide cap with what the CPU reports to tell scanners which vector paths they
 * may take; the SSE2 answer rests on the cap alone.
 */
#include "base/vector_units.h"

#include <atomic>

namespace velmoran::vector_units {
namespace {

std::atomic<Level> g_limit{Level::avx512};

bool cpu_has_avx2() {
#if defined(__x86_64__)
    // Asked once, on the first call, and kept for later ones.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

bool cpu_has_avx512() {
#if defined(__x86_64__)
    // One absent extension is enough for false: with AVX-512F but no VBMI2, avx512() refuses while
    // avx2() may still agree.
    static const bool supported = cpu_has_avx2() && __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
    return supported;
#else
    return false;
#endif
}

}  // namespace

bool allowed() noexcept {
    // Relaxed order suffices, as the cap publishes no other data.
    return g_limit.load(std::memory_order_relaxed) >= Level::sse2;
}

bool avx2() noexcept {
    return g_limit.load(std::memory_order_relaxed) >= Level::avx2 && cpu_has_avx2();
}

bool avx512() noexcept {
    return g_limit.load(std::memory_order_relaxed) >= Level::avx512 && cpu_has_avx512();
}

void limit(Level level) noexcept {
    g_limit.store(level, std::memory_order_relaxed);
}

}  // namespace velmoran::vector_units
