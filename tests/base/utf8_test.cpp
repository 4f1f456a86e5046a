#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "support/both_paths.h"

namespace velmoran::utf8 {
namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
    std::string_view bytes;
    std::string expected;
};

const LossyCase kLossyCases[] = {
    {"plain \xC3\xA4 \xF0\x9F\x92\xA9", "plain \xC3\xA4 \xF0\x9F\x92\xA9"},
    {"\xF0\x9F\x92", r},                  // a cut four-byte character is one replacement
    {"\xF0\x9F\x92x", r + "x"},           // and the byte that broke it starts afresh
    {"\xE0\x80", r + r},                  // E0 must be followed by A0..BF
    {"\xED\xA0\x80", r + r + r},          // a surrogate is three replacements
    {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    {"\xC0\xAF", r + r},                  // an overlong form
    {"a\xC3", "a" + r},
    {"\xFF\xFE", r + r},
    {"\x80\xBF\xC3\xA9", r + r + "\xC3\xA9"},  // stray continuations, each on its own
};

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
    test::on_both_paths([] {
        for (const auto& c : kLossyCases) {
            EXPECT_EQ(lossy(c.bytes), c.expected) << c.bytes;
            EXPECT_EQ(is_valid(c.bytes), c.bytes == c.expected) << c.bytes;
        }
    });
}

TEST(Utf8Lossy, GivesTheSameAnswerWhereverTheFaultFallsInALongText) {
    // Long texts go through the vector scan in blocks; the fault must be found at every place of a
    // block and across the border of two, with whole characters before it too.
    test::on_both_paths([] {
        for (const std::string_view filler : {std::string_view("x"), std::string_view("\xE4\xB8\xAD")}) {
            for (std::size_t count = 0; count <= 70; ++count) {
                std::string before;
                for (std::size_t i = 0; i < count; ++i)
                    before += filler;
                const std::string after(40, 'y');
                for (const auto& c : kLossyCases) {
                    const std::string bytes = before + std::string(c.bytes) + after;
                    EXPECT_EQ(lossy(bytes), before + c.expected + after) << count << " before " << c.bytes;
                    EXPECT_EQ(is_valid(bytes), c.bytes == c.expected) << count << " before " << c.bytes;
                }
            }
        }
    });
}

TEST(Utf8Lossy, AppendsToWhatIsThere) {
    std::string out = "kept ";
    append_lossy(out,
                 "\xFF"
                 "a");
    EXPECT_EQ(out, "kept " + r + "a");
    // A default view has no storage at all; nothing is appended and nothing is read.
    append_lossy(out, std::string_view());
    EXPECT_EQ(out, "kept " + r + "a");
    EXPECT_EQ(lossy(std::string_view()), "");
}

TEST(Utf8CompleteLength, StopsBeforeACharacterCutShortAtTheEndOnly) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::optional<std::size_t> length;
    };
    const std::string long_text(100, 'x');
    const Case cases[] = {
        {"empty", "", 0},
        {"whole characters", "a\xC3\xA9\xE2\x82\xAC", 6},
        {"lead alone at the end", "ab\xE2", 2},
        {"three of four bytes at the end", "\xF0\x9F\x98", 0},
        {"cut after a long text", long_text + "\xF0\x9F", 100},
        {"start that can never complete", "\xE0\x80", std::nullopt},
        {"fault before a cut end", "\xFF\xE2\x82", std::nullopt},
        {"fault in a long text", long_text + "\x80" + long_text, std::nullopt},
        {"lone continuation at the end", "a\x80", std::nullopt},
    };
    // Long texts are checked in one pass up to their last character: the same cases after a few
    // hundred bytes of whole characters, ASCII and not.
    std::string before;
    while (before.size() < 400)
        before += "text \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 ";
    test::on_both_paths([&] {
        for (const auto& c : cases) {
            EXPECT_EQ(complete_length(c.bytes), c.length) << c.name;
            const auto after_text = c.length ? std::optional(before.size() + *c.length) : std::nullopt;
            EXPECT_EQ(complete_length(before + c.bytes), after_text) << c.name << " after a long text";
        }
    });
}

TEST(Utf8CompleteLength, FindsAFaultWhereverItFallsInAVeryLongText) {
    // Long texts are checked in slices that double in size; a fault next to any slice's end, and
    // characters across those ends, must come out as in one pass.
    std::string text;
    while (text.size() < 140000)
        text += "text \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 ";
    const std::string cut = text + "\xE4\xB8";
    test::on_both_paths([&] {
        EXPECT_EQ(complete_length(text), text.size());
        EXPECT_EQ(complete_length(cut), text.size());
        for (std::size_t end = 512, step = 1024; end < text.size(); end += step, step = std::min<std::size_t>(2 * step, 65536))
            for (std::size_t at = end - 3; at <= end + 3; ++at) {
                std::string faulty = text;
                faulty[at] = '\xFF';
                EXPECT_EQ(complete_length(faulty), std::nullopt) << at;
            }
    });
}

TEST(Utf8FirstCharacters, CountsCharactersNotBytes) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::size_t count;
        std::string_view expected;
    };
    const Case cases[] = {
        {"ascii", "hello", 3, "hel"},
        {"two- and four-byte characters", "\xC3\xA4\xF0\x9F\x92\xA9x", 2, "\xC3\xA4\xF0\x9F\x92\xA9"},
        {"more asked than there is", "\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"none asked", "abc", 0, ""},
        {"a character cut short at the end stays whole", "a\xE2\x82", 2, "a\xE2\x82"},
        {"a stray continuation joins the character before it",
         "a\x80"
         "b",
         1, "a\x80"},
        {"a lead byte starts a character of its own", "\xFF\xFEz", 2, "\xFF\xFE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_characters(c.text, c.count), c.expected) << c.name;
        // The count agrees with the cut: as many characters as were asked for, or all there are.
        EXPECT_EQ(character_count(c.expected), std::min(c.count, character_count(c.text))) << c.name;
    }
    EXPECT_EQ(character_count(""), 0u);
    EXPECT_EQ(character_count("h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x99\x82"), 10u);
}

}  // namespace
}  // namespace velmoran::utf8
