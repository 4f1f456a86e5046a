// both_paths.h: runs a test body on the text scanners' vector paths (AVX-512 and AVX2 where the CPU
// has them, then SSE2 alone) and again on their plain, word-at-a-time paths, so that every path is
// checked on the same inputs whatever CPU runs the tests.
#pragma once
#include <gtest/gtest.h>

#include "base/vector_units.h"

namespace velmoran::test {

template <class F>
void on_both_paths(F&& body) {
    using vector_units::Level;
    for (const Level level : {Level::avx512, Level::avx2, Level::sse2, Level::plain}) {
        SCOPED_TRACE(level == Level::avx512 ? "AVX-512 path"
                     : level == Level::avx2 ? "AVX2 path"
                     : level == Level::sse2 ? "SSE2 path"
                                            : "plain path");
        vector_units::limit(level);
        body();
    }
    vector_units::limit(Level::avx512);
}

}  // namespace velmoran::test
