/*
 * Runs decode_name_header over a table of headers and expected names. A percent sign followed by
 * two hex digits becomes one byte, other text is kept as it stands, and decoded bytes that aren't
 * valid UTF-8 are replaced.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace velmoran::commands::documents {
namespace {

struct Case {
    std::string_view name;
    std::string_view header;
    std::string_view decoded;
};

TEST(DecodeNameHeader, DecodesPercentFormsAndLeavesEverythingElse) {
    // Decoding is a single pass from the left: in "%%41" the first percent stays and "%41" becomes
    // "A", while "%2541" gives "%41", which is not decoded again.
    const Case cases[] = {
        {"space", "My%20File.pdf", "My File.pdf"},
        {"em dash from its bytes", "a%E2%80%94b",
         "a\xE2\x80\x94"
         "b"},
        {"percent before a dot stays", "50%.pdf", "50%.pdf"},
        {"percent before an escape", "%%41", "%A"},
        {"plus stays", "a+b", "a+b"},
        {"too short at the end", "x%4", "x%4"},
        {"percent alone at the end", "x%", "x%"},
        {"invalid byte replaced", "%FF", "\xEF\xBF\xBD"},
        {"lower-case digits", "%c3%a9", "\xC3\xA9"},
        {"upper-case digits", "%C3%A9", "\xC3\xA9"},
        // A sign is no part of the escape: "%+7" is three characters, not the byte 7.
        {"plus and one digit stays", "a%+7b", "a%+7b"},
        {"plus and a hex letter stays", "%+a", "%+a"},
        {"minus is no sign", "%-1", "%-1"},
        {"plus without a digit", "%+g", "%+g"},
        {"encoded percent is not decoded again", "%2541", "%41"},
        {"non-ASCII passes", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_name_header(c.header), c.decoded) << c.name;
}

}  // namespace
}  // namespace velmoran::commands::documents
