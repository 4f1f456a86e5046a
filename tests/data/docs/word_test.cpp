#include "data/docs/word.h"

#include <gtest/gtest.h>

#include "data/docs/fixtures.h"

namespace velmoran::data::docs {
namespace {

using testing::fixture;

TEST(DocText, ReadsThePieceTable) {
    struct Case {
        std::string_view file, expected;
    };
    const Case cases[] = {
        {"table0.doc", "Read from 0Table"},
        {"table1.doc", "Read from 1Table"},  // chosen by the FIB's flag
        {"table1_missing.doc", kWordUnreadable},
        {"encrypted.doc", "This Word document is password-protected."},
        {"v4.doc", "Large sectors"},
        // cp1252 pieces (the unassigned 0x81 kept as U+0081), UTF-16 pieces, a field's result without its
        // instructions, cell ends as " | ", Word's breaks as line feeds; the Clx starts with a Prc.
        {"features.doc",
         "Quote \u201Chi\u201D and \u0081\nCaf\u00E9 \u4E2D\u6587 \U0001F600\nPage 3 end\na | b |  "
         "|\nline\nbreak\npage\n\n"
         "after"},
        {"lone_surrogate.doc", "a\uFFFDb\uFFFD"},
        // Embedded documents in walk order; the blank second one is left out but keeps its number.
        {"embedded.doc", "Main text\n\n## Embedded document 1\nHello\n\n## Embedded document 3\nThird"},
        {"plain.cfb", kWordUnreadable},
        {"tables.docx", kWordUnreadable},
    };
    for (const auto& c : cases) {
        std::string bytes = fixture(c.file);
        auto text = doc_text(bytes);
        EXPECT_EQ(text ? *text : text.error().message, c.expected) << c.file;
    }
}

TEST(CleanWordText, FieldsCellsAndBreaks) {
    struct Case {
        std::string_view raw, expected;
    };
    const Case cases[] = {
        {"a\x13 HYPERLINK \"x\" \x14link\x15 b", "alink b"},
        {"\x13 outer \x13 inner \x14\x14result\x15", "result"},  // nested instructions all dropped
        {"\x15\x15stray ends\x13", "stray ends"},                // the depth never goes below zero
        {"x\x01\x02\x05\x08y", "xy"},
        {"c1\x07"
         "c2\x07\x07",
         "c1 | c2 |  | "},
        {"l\x0bm\x0cn\ro", "l\nm\nn\no"},
        {"\xC3\xA9\x09tab", "\xC3\xA9\ttab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_word_text(c.raw), c.expected) << c.raw;
}

}  // namespace
}  // namespace velmoran::data::docs
