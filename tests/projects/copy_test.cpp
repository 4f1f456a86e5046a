/*
 * Checks that split_path_segments cuts a path at slashes and backslashes alike and keeps the
 * pieces in order, running one table of paths against the expected pieces.
 */
#include "projects/copy.h"

#include <gtest/gtest.h>

namespace velmoran::project_copy {
namespace {

struct Case {
    std::string_view name;
    std::string_view path;
    std::vector<std::string_view> segments;
};

TEST(SplitPathSegments, CutsAtBothSeparatorsAndDropsEmptyPieces) {
    // Only empty pieces are dropped: spaces stay, and a drive such as "C:" is a piece like the
    // others.
    const Case cases[] = {
        {"mixed separators", "/a//b\\c/", {"a", "b", "c"}},
        {"empty", "", {}},
        {"separators only", "/\\//", {}},
        {"no separator", "node_modules", {"node_modules"}},
        {"pieces are not trimmed", " a /b. ", {" a ", "b. "}},
        {"windows path", "C:\\work\\node_modules\\x", {"C:", "work", "node_modules", "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_path_segments(c.path), c.segments) << c.name;
}

}  // namespace
}  // namespace velmoran::project_copy
