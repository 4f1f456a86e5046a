// The pane's records and its place: `Bounds` read in both forms, the host's pixels it gives (at least
// 1 × 1, held inside what the window system can take), and "browser-page" written with its nulls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "browser/pane.h"
#include "framework/json_text.h"
#include "json/record.h"

namespace velmoran::testing {
namespace {

using browser::Bounds;

// Joins the four numbers in the order x, y, width, height, so a whole place compares as one text
// and the records test can keep pixels and refusals in one column.
std::string pixels_of(const Bounds& bounds) {
    auto p = browser::pane_pixels(bounds);
    return std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.width) + " " +
           std::to_string(p.height);
}

// Place and size follow different rules. Both are rounded, so 20.6 gives 21 and 300.5 gives 301,
// but a size under 1 becomes 1 while a negative x or y stays. Not-a-number gives 0 for a place and
// 1 for a size.
TEST(PanePlace, GivesAtLeastOnePixelAndStaysInsideTheWindowSystemsRange) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // No integer type can hold this, and converting such a double straight to one is undefined in
    // C++, so the limit of 32767 either way has to be applied before the conversion.
    constexpr double kHuge = 1e300;
    struct Case {
        std::string_view name;
        Bounds bounds;
        std::string_view expected;
    };
    const Case cases[] = {
        {"as given", {10, 20, 300, 200}, "10 20 300 200"},
        {"zero and negative size", {10, 20, 0, -5}, "10 20 1 1"},
        {"below one", {0, 0, 0.4, 0.9}, "0 0 1 1"},
        {"fractions rounded", {10.4, 20.6, 300.5, 199.49}, "10 21 301 199"},
        {"negative place kept", {-6000, -6000, 1280, 900}, "-6000 -6000 1280 900"},
        {"huge", {kHuge, -kHuge, kHuge, kHuge}, "32767 -32767 32767 32767"},
        {"not a number", {kNaN, kNaN, kNaN, kNaN}, "0 0 1 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixels_of(c.bounds), c.expected) << c.name;
}

// Columns count from 1 and name the character where reading gave up: 24 is the closing brace after
// which `height` can no longer come, 7 the closing bracket of the short array, 8 the closing quote
// of "1".
TEST(PaneRecords, BoundsAreReadAsAnObjectOrAnArrayOfFourNumbers) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view expected;  // the pixels, or the refusal
    };
    const Case cases[] = {
        {"object", R"({"x":1,"y":2,"width":30,"height":40})", "1 2 30 40"},
        {"array", "[1, 2, 30.5, 40]", "1 2 31 40"},
        {"keys in any order", R"({"height":4,"width":3,"y":2,"x":1})", "1 2 3 4"},
        {"missing key", R"({"x":1,"y":2,"width":30})", "missing field `height` at line 1 column 24"},
        {"short array", "[1,2,3]",
         "invalid length 3, expected struct Bounds with 4 elements at line 1 column 7"},
        {"text", R"({"x":"1","y":2,"width":3,"height":4})",
         "invalid type: string \"1\", expected f64 at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<Bounds>(c.text);
        // pixels_of runs only on a successful read; otherwise the refusal's message takes its
        // place.
        EXPECT_EQ(read ? pixels_of(*read) : read.error().message, c.expected) << c.name;
    }
}

// An unset member is written as null, not left out, so an empty title stays "" and can be told
// from no title.
TEST(PaneRecords, APageEventWritesAllThreeKeysInOrderWithNulls) {
    struct Case {
        std::string_view name;
        browser::BrowserPage page;
        std::string_view expected;
    };
    const Case cases[] = {
        {"load start",
         {"https://example.com/", std::nullopt, true},
         R"({"url":"https://example.com/","title":null,"loading":true})"},
        {"load end",
         {"https://example.com/", std::nullopt, false},
         R"({"url":"https://example.com/","title":null,"loading":false})"},
        {"title",
         {std::nullopt, "Say \"hi\"", std::nullopt},
         R"({"url":null,"title":"Say \"hi\"","loading":null})"},
        {"empty title", {std::nullopt, "", std::nullopt}, R"({"url":null,"title":"","loading":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::to_json_text(c.page), c.expected) << c.name;
}

}  // namespace
}  // namespace velmoran::testing
