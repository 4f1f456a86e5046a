#include "projects/apps.h"

#include <gtest/gtest.h>

namespace velmoran::project_apps {
namespace {

struct SegmentsCase {
    std::string_view name;
    std::string_view path;
    std::vector<std::string> segments;
};

TEST(DecodePathSegments, SplitsThenDecodesEachSegmentOnItsOwn) {
    const SegmentsCase cases[] = {
        {"encoded space", "/docs/My%20File.pdf", {"docs", "My File.pdf"}},
        {"root", "/", {}},
        {"encoded slash stays inside", "/a%2Fb", {"a/b"}},
        {"empty segments skipped", "//a///b/", {"a", "b"}},
        {"invalid bytes replaced", "/%FF/ok", {"\xEF\xBF\xBD", "ok"}},
        {"backslash is no separator", "/a\\b", {"a\\b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_path_segments(c.path), c.segments) << c.name;
}

}  // namespace
}  // namespace velmoran::project_apps
