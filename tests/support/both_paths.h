// both_paths.h: runs a test body on the text scanners' vector paths and again on their plain
// (word-at-a-time) paths, so that both are checked on the same inputs whatever CPU runs the tests.
#pragma once
#include <gtest/gtest.h>

#include "base/vector_units.h"

namespace velmoran::test {

template <class F>
void on_both_paths(F&& body) {
    for (const bool vector : {true, false}) {
        SCOPED_TRACE(vector ? "vector path" : "plain path");
        vector_units::allow(vector);
        body();
    }
    vector_units::allow(true);
}

}  // namespace velmoran::test
