/*
 * Covers reading of Word and PowerPoint files from the raw XML up to whole archives. The first
 * tests give xml_unescape and tag_spans short strings; the later ones load fixture archives and
 * follow them through office_xml_text, docx_tables, read_docx and slides_to_pages. A byte budget
 * shared between reads limits how much an archive may unpack, and the last tests check its errors
 * and its exact arithmetic.
 */
#include "data/docs/office_xml.h"

#include <gtest/gtest.h>

#include "data/docs/fixtures.h"

namespace velmoran::data::docs {
namespace {

using testing::fixture;

TEST(XmlUnescape, FollowsTheRulesInOrder) {
    struct Case {
        std::string_view xml, tag, expected;
    };
    // The tag argument names the element whose end becomes a line feed; with "a:p" a closing
    // </w:p> adds nothing. Markup goes first and entities are decoded after it, in a single pass
    // over "&amp;lt;" that leaves "&lt;". Only the five XML names are decoded, so &#233; and
    // &nbsp; stay as written.
    const Case cases[] = {
        {"<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p>two</w:p>", "w:p", "one\ntwo\n"},
        {"a<w:tab/>b<w:br/>c<a:br/>d", "w:p", "a\tb\nc\nd"},
        {"<a:p>slide</a:p><w:p>not this</w:p>", "a:p", "slide\nnot this"},
        {"&amp;lt; &lt;b&gt; &quot;q&quot; &apos;s&apos; &#233; &nbsp;", "w:p",
         "&lt; <b> \"q\" 's' &#233; &nbsp;"},
        {"x > y", "w:p", "x  y"},  // a stray ">" is dropped
        {"unclosed <w:t never ends", "w:p", "unclosed "},
        {"<w:t a=\"</w:p>\">in</w:t>", "w:p", "in"},  // a paragraph end inside a tag goes with the tag
        {"&l<x/>t;", "w:p", "<"},                     // entities are decoded after the markup is gone
        {"<w:tabs/><w:brx/>", "w:p", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xml_unescape(c.xml, c.tag), c.expected) << c.xml;
}

TEST(TagSpans, SkipsLongerNamesAndUnfinishedElements) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> expected;
    };
    // A span runs from the opening tag up to the first closing tag, which is left out. That is why
    // a nested opening tag stays inside the outer span, and why an element that is never closed
    // gives no span.
    const Case cases[] = {
        {"<w:tr w:rsidR=\"1\"><w:trPr/>a</w:tr><w:tr>b</w:tr>",
         {"<w:tr w:rsidR=\"1\"><w:trPr/>a", "<w:tr>b"}},
        {"<w:trPr>x</w:tr>", {}},
        {"<w:tr>open only", {}},
        {"<w:tr><w:tr>nested</w:tr>", {"<w:tr><w:tr>nested"}},
        {"<w:tré>accented letter</w:tr>", {}},
    };
    // The opening is passed without its ">" so that attributes may follow; the character after it
    // then decides whether the name has ended, which rules out <w:trPr> and the accented name.
    for (const auto& c : cases)
        EXPECT_EQ(tag_spans(c.text, "<w:tr", "</w:tr>"), c.expected) << c.text;
    // Here the opening already holds its ">", so content may follow it directly and "a" must not
    // be taken for a longer name.
    EXPECT_EQ(tag_spans("<w:tc>a</w:tc><w:tc>b</w:tc>", "<w:tc>", "</w:tc>"),
              (std::vector<std::string_view>{"<w:tc>a", "<w:tc>b"}));
}

TEST(OfficeXml, WordTextAndTables) {
    std::string bytes = fixture("tables.docx");
    auto text = office_xml_text(bytes, "w:p", OfficeParts::WordDocument);
    // Stops the test on failure, since the value is dereferenced below.
    ASSERT_TRUE(text) << text.error().message;
    // Deleted text is taken like any other; the footer part is not read.
    EXPECT_EQ(
        *text,
        "Intro &lt; text\tafter tab\nbroken\nonly\nrow\none\ncell\nName\n  Amount\t due\nTea\n3\nx\ny\n\n"
        "deletedLast");
    auto tables = docx_tables(bytes, "tables");
    ASSERT_TRUE(tables) << tables.error().message;
    ASSERT_EQ(tables->size(), 1u);
    const DocumentTable& t = (*tables)[0];
    EXPECT_EQ(t.name, "tables table 3");  // k counts the tables that were not returned
    ASSERT_EQ(t.rows.size(), 2u);
    // Cells are collected row by row, so the two rows of two appear as one list of four.
    std::vector<std::string> cells;
    for (const auto& row : t.rows)
        for (const auto& cell : row) {
            EXPECT_EQ(cell.kind, CellValue::Kind::Text);
            cells.emplace_back(t.text(cell));
        }
    // A cell's white space is folded: the document text above has "  Amount", a tab and " due",
    // while the cell holds "Amount due". The "3" stays text, since Word cells aren't turned into
    // numbers.
    EXPECT_EQ(cells, (std::vector<std::string>{"Name", "Amount due", "Tea", "3"}));

    // The combined reader must agree with the two separate ones on the same bytes.
    auto both = read_docx(bytes, "tables");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->text, *text);
    EXPECT_EQ(both->tables.size(), 1u);
}

TEST(OfficeXml, SlidesInNumberOrderOnePagePerSlide) {
    std::string bytes = fixture("twelve.pptx");
    auto text = office_xml_text(bytes, "a:p", OfficeParts::Slides);
    ASSERT_TRUE(text) << text.error().message;
    // With twelve slides, sorting by name would put slide 10 straight after slide 1; the text of
    // slide 2 in second place shows that the numbers are compared as numbers.
    EXPECT_TRUE(text->starts_with("## Slide 1\nText of slide 1\n\n## Slide 2\nText of slide 2")) << *text;
    EXPECT_EQ(text->find("layout"), std::string::npos);
    EXPECT_EQ(text->find("notes"), std::string::npos);

    std::string single = fixture("one.pptx");
    auto one = office_xml_text(single, "a:p", OfficeParts::Slides);
    ASSERT_TRUE(one);
    // A single slide gets no "## Slide" heading, so slides_to_pages finds none below and falls
    // back to one page numbered 1.
    EXPECT_EQ(*one, "Only & one\nline two");
    auto pages = slides_to_pages(*one);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].number, 1u);
    EXPECT_EQ(pages[0].text, "Only & one\nline two");
}

TEST(SlidesToPages, HeadingsAreSlideNumbersOnly) {
    struct Case {
        std::string_view text;
        std::vector<std::pair<std::uint32_t, std::string>> expected;
    };
    // Text before the first heading belongs to page 1. 4294967296 is 2^32, one more than a 32-bit
    // page number can hold, so that line remains ordinary text. A heading with nothing but blank
    // lines after it still yields a page, with empty text.
    const Case cases[] = {
        {"## Slide 1\na\n## Slide 2\r\nb\n", {{1, "a"}, {2, "b"}}},
        {"before\n## Slide +7 \nafter", {{1, "before"}, {7, "after"}}},
        {"## Slide 4294967296\nx", {{1, "## Slide 4294967296\nx"}}},  // overflow: no heading
        {"## Slide x\n## Slide", {{1, "## Slide x\n## Slide"}}},
        {"## Slide 3\n\n  \n", {{3, ""}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::uint32_t, std::string>> got;
        // A page without a number would show as 0, which no case expects.
        for (const auto& page : slides_to_pages(c.text))
            got.emplace_back(page.number.value_or(0), page.text);
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(OfficeXml, TheBudgetStopsBombsAndIsCheckedBeforeTheEncoding) {
    struct Case {
        std::string_view file, expected;
    };
    const Case cases[] = {
        {"bomb.docx", "This document is too big to read."},
        // Cut by the one byte past the budget in the middle of a character: still too big.
        {"cut_char.docx", "This document is too big to read."},
        {"bad_utf8.docx", "The archive entry word/document.xml isn't UTF-8 text."},
        {"methods.zip", ""},  // an archive without the part: no text
    };
    for (const auto& c : cases) {
        std::string bytes = fixture(c.file);
        auto text = office_xml_text(bytes, "w:p", OfficeParts::WordDocument);
        // Text and error message share one string, so the empty expectation for methods.zip means
        // a successful read that found nothing.
        EXPECT_EQ(text ? *text : text.error().message, c.expected) << c.file;
        auto tables = docx_tables(bytes, "x");
        // Tables are checked only for the files that must fail; they have to report the same
        // message as the text reader.
        if (!c.expected.empty()) {
            ASSERT_FALSE(tables) << c.file;
            EXPECT_EQ(tables.error().message, c.expected) << c.file;
        }
    }
    auto not_zip = office_xml_text("just text", "w:p", OfficeParts::WordDocument);
    EXPECT_EQ(not_zip.error().message, "Couldn't open this document.");
}

TEST(ReadZipEntry, LowersTheSharedBudget) {
    std::string bytes = fixture("methods.zip");
    auto archive = zip::Archive::open(bytes);
    ASSERT_TRUE(archive);
    // "stored text" is 11 bytes, so the first read leaves 20 - 11 = 9.
    std::uint64_t budget = 20;
    EXPECT_EQ(read_zip_entry(*archive, "a.txt", budget).value_or("<error>"), "stored text");
    EXPECT_EQ(budget, 9u);
    // The same entry needs 11 bytes and only 9 are left. The refused read must leave the budget as
    // it was.
    auto over = read_zip_entry(*archive, "a.txt", budget);
    EXPECT_EQ(over ? *over : over.error().message, "This document is too big to read.");
    EXPECT_EQ(budget, 9u);
    // An entry that uses up the budget to the last byte still fits; only going past it is an
    // error.
    std::uint64_t exact = 11;
    EXPECT_TRUE(read_zip_entry(*archive, "a.txt", exact));
    EXPECT_EQ(exact, 0u);
    auto missing = read_zip_entry(*archive, "nope", budget);
    EXPECT_EQ(missing.error().message, "The archive has no entry nope.");
}

}  // namespace
}  // namespace velmoran::data::docs
