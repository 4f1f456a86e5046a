// vector_units.h: which vector instructions the text scanners (UTF-8 checks, JSON string escaping)
// may use. Each scanner has a plain path that reads a word at a time; one switch for the program lets
// the tests run every path on the same inputs, whatever CPU runs them.
#pragma once

namespace velmoran::vector_units {

// Plain: a word at a time. Sse2: 16-byte blocks, which every x86-64 CPU has. Avx2: the AVX2 (and
// byte shuffle) paths, where the CPU has them. Avx512: the paths that also use AVX-512's byte
// expansion (VBMI2) and BMI2's bit deposit, where the CPU has both.
enum class Level { plain, sse2, avx2, avx512 };

// Whether the SSE2 paths are allowed, and whether the AVX2 and AVX-512 ones are (allowed and on this
// CPU).
bool allowed() noexcept;
bool avx2() noexcept;
bool avx512() noexcept;

// Caps the paths scanners take, from the next scan on (all are allowed at start). For tests: it is not
// meant to change while a scan runs on another thread.
void limit(Level level) noexcept;

}  // namespace velmoran::vector_units
