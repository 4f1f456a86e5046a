/*
 * Checks what a user's attached file turns into: a record with either text or an error sentence,
 * plus a page count for PDFs. Documents are read straight from the fixture folder; PDFs, workbooks
 * and plain text are first written to a temporary folder, because the name given to the bytes is
 * part of what is tested. The document formats have tests of their own, so these look mainly at
 * which reader is chosen and how its result or error is passed on.
 */
#include "data/docs/attachments.h"

#include <gtest/gtest.h>

#include "data/cells/text_form.h"
#include "data/docs/fixtures.h"

namespace velmoran::commands::attachments {
namespace {

using data::docs::testing::fixture_path;

TEST(ReadAttachment, DocumentsGiveTheirReadersText) {
    struct Case {
        std::string_view file;
        // In the table below exactly one of the two is set, and comparing both also proves that
        // the other one stays empty.
        std::optional<std::string> text, error;
    };
    // Embedded documents keep their own numbers: the second is passed over, and the third is still
    // headed 3. A lone slide gets no heading.
    const Case cases[] = {
        // The attachment takes the text as it is: slides keep their headings, tables are not looked for.
        {"one.pptx", "Only & one\nline two", std::nullopt},
        {"embedded.doc", "Main text\n\n## Embedded document 1\nHello\n\n## Embedded document 3\nThird",
         std::nullopt},
        {"encrypted.doc", std::nullopt, "This Word document is password-protected."},
        {"bomb.docx", std::nullopt, "This document is too big to read."},
        {"nodoc.docx", std::nullopt, "No text found in this file."},
    };
    for (const auto& c : cases) {
        AttachedFile record = read_attachment(fixture_path(c.file));
        // The kind stays "text" for failures too, so it can't be used to tell whether reading
        // worked; error tells that.
        EXPECT_EQ(record.kind, "text") << c.file;
        EXPECT_EQ(record.text, c.text) << c.file;
        EXPECT_EQ(record.error, c.error) << c.file;
    }
    AttachedFile slides = read_attachment(fixture_path("twelve.pptx"));
    ASSERT_TRUE(slides.text);
    // Only the start is compared, enough to show that headings appear with several slides, count
    // from 1 and are set apart by a blank line.
    EXPECT_TRUE(slides.text->starts_with("## Slide 1\nText of slide 1\n\n## Slide 2\n")) << *slides.text;
}

// Adds the extension itself, unlike sheet_fixture below, which takes the full file name.
std::string pdf_fixture(std::string_view name) {
    return data::docs::testing::read_file(std::filesystem::path(VELMORAN_PDF_FIXTURES) /
                                          (std::string(name) + ".pdf"));
}

std::string sheet_fixture(std::string_view name) {
    return data::docs::testing::read_file(std::filesystem::path(VELMORAN_SHEET_FIXTURES) / std::string(name));
}

TEST(ReadAttachment, PdfPagesAreHeadedOnlyWhenTwoOrMoreHoldText) {
    data::docs::testing::TempDir dir;
    struct Case {
        std::string_view fixture;
        std::optional<std::string> text, error;
        // Counts the pages of the file, not those with text: middle_page has one page of text and
        // still gives 3. Empty when reading fails.
        std::optional<std::uint32_t> pages;
    };
    const Case cases[] = {
        // The heading counts the blank page between: the last page is the third.
        {"three_pages", "[Page 1]\nOne\n\n[Page 3]\nThree", std::nullopt, 3},
        {"middle_page", "Two", std::nullopt, 3},
        {"blank", std::nullopt,
         "This PDF has no text (probably scanned pages): take screenshots of the pages and attach those for "
         "a "
         "vision model.",
         std::nullopt},
        {"spaces", std::nullopt,
         "This PDF has no text (probably scanned pages): take screenshots of the pages and attach those for "
         "a "
         "vision model.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        AttachedFile record =
            read_attachment(dir.write(std::string(c.fixture) + ".pdf", pdf_fixture(c.fixture)));
        EXPECT_EQ(record.kind, "text") << c.fixture;
        EXPECT_EQ(record.text, c.text) << c.fixture;
        EXPECT_EQ(record.error, c.error) << c.fixture;
        EXPECT_EQ(record.pages, c.pages) << c.fixture;
    }
    // A file that is no PDF gives the reader's own sentence, unchanged.
    AttachedFile broken = read_attachment(dir.write("broken.pdf", "not a pdf"));
    ASSERT_TRUE(broken.error);
    EXPECT_TRUE(broken.error->starts_with("Couldn't read this PDF")) << *broken.error;
    EXPECT_FALSE(broken.pages);
}

TEST(ReadAttachment, WorkbooksGiveTheirTextFormAndXlsbIsReadAsText) {
    data::docs::testing::TempDir dir;
    const std::string book = sheet_fixture("book.xlsx");
    // The expected text comes from the same function on the same bytes, so this test checks the
    // hand-over; the layout itself is pinned by the TextForm tests.
    auto expected = data::docs::spreadsheet_text(book);
    ASSERT_TRUE(expected) << expected.error().message;
    // The kind follows the extension alone; an xlsm holding the same workbook reads the same.
    for (std::string_view name : {"book.xlsx", "book.xlsm"}) {
        AttachedFile record = read_attachment(dir.write(name, book));
        EXPECT_EQ(record.text, *expected) << name;
        EXPECT_EQ(record.pages, std::nullopt) << name;
    }
    // The text form can be made from xlsb bytes, as the TextForm tests do, so this refusal is the
    // attachment's own choice and goes by the extension.
    AttachedFile xlsb = read_attachment(dir.write("book.xlsb", sheet_fixture("book.xlsb")));
    EXPECT_EQ(
        xlsb.error,
        "This kind of file can't be read. Text, code, PDF, Word (.doc, .docx), PowerPoint (.pptx), Excel "
        "and images work; save it in one of those formats.");
    // A csv passes through unchanged, with no sheet heading or column letters.
    AttachedFile csv = read_attachment(dir.write("data.csv", "a,b\n1,2\n"));
    EXPECT_EQ(csv.text, "a,b\n1,2\n");
}

TEST(ReadAttachment, OnlyTheEmptinessCheckLooksPastWhiteSpace) {
    data::docs::testing::TempDir dir;
    AttachedFile padded = read_attachment(dir.write("padded.txt", "  text\n\n"));
    EXPECT_EQ(padded.text, "  text\n\n");
    // U+2003, the em space, is three bytes in UTF-8 and none of them is ASCII white space, so the
    // check for emptiness must know Unicode spaces.
    AttachedFile blank = read_attachment(dir.write("blank.md", "\u2003\n "));
    EXPECT_EQ(blank.error, "No text found in this file.");
}

}  // namespace
}  // namespace velmoran::commands::attachments
