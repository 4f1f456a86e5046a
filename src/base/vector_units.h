// vector_units.h: whether the text scanners (UTF-8 checks, JSON string escaping) may use the CPU's
// vector instructions. Each scanner has a plain path that reads a word at a time; one switch for the
// program lets the tests run both paths on the same inputs.
#pragma once

namespace velmoran::vector_units {

// Whether the vector paths are allowed (the default). SSE2 is part of every x86-64 CPU; AVX2 is used
// only where the CPU has it too.
bool allowed() noexcept;
bool avx2() noexcept;

// false sends every scanner down its plain path, until allowed again. For tests: it is not meant to
// change while a scan runs on another thread.
void allow(bool allowed) noexcept;

}  // namespace velmoran::vector_units
