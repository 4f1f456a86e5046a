/*
 * Checks the path from a file on disk to extracted pages and tables, and the small text helpers
 * under it. The helpers for decoding, line tidying and file names are tested on plain strings;
 * after that extract_text runs on temporary files and fixtures. For most of those, outcome turns a
 * document or its error into one line, so that the unit, page numbers, text, table sizes and
 * failures can all be compared as strings.
 */
#include "data/docs/text.h"

#include <gtest/gtest.h>

#include "data/docs/extract.h"
#include "data/docs/fixtures.h"
#include "data/docs/word.h"

namespace velmoran::data::docs {
namespace {

using testing::TempDir;

TEST(PlainText, DecodesTextAndRefusesBinary) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string expected;  // "error: ..." for a refusal
    };
    // The zero sits after 8,192 other bytes, so it is byte 8,193 and lies just outside the part
    // that is searched for zeros. The string below has one letter less, which puts its zero on the
    // last byte searched.
    std::string zero_late(8192, 'x');
    zero_late += '\0';
    std::string zero_last_sniffed(8191, 'x');
    zero_last_sniffed += '\0';
    const Case cases[] = {
        {"crlf made lf, lone cr kept", "a\r\nb\rc", "a\nb\rc"},
        {"invalid utf-8 replaced", "caf\xE9!", "caf\xEF\xBF\xBD!"},
        {"bom kept", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},
        {"utf-16 refused", std::string("h\0i\0", 4), "error: " + std::string(kUnreadableKind)},
        {"zero as byte 8,192 refused", zero_last_sniffed, "error: " + std::string(kUnreadableKind)},
        {"zero as byte 8,193 read", zero_late, zero_late},
    };
    for (const auto& c : cases) {
        auto text = plain_text(c.bytes);
        // The prefix keeps a refusal apart from decoded text that happens to read the same.
        EXPECT_EQ(text ? *text : "error: " + text.error().message, c.expected) << c.name;
    }
}

TEST(TidyLines, TrimsLinesAndFoldsBlankRuns) {
    struct Case {
        std::string_view text, expected;
    };
    // Line ends are trimmed but indents are kept, except at the very start of the text: in the
    // first case "  a  " becomes "a" while " b " keeps its leading space. A run of blank lines
    // shrinks to one, and blank lines at the end disappear.
    const Case cases[] = {
        {"  a  \r\n\r\n\r\n b \n\n", "a\n\n b"},
        {"x\n \t\n\u3000\ny", "x\n\ny"},  // white space of any kind makes a line blank
        {"keep  leading\n   indent", "keep  leading\n   indent"},
        {"a\rb\r\n", "a\rb"},  // a lone CR is no break
        {"", ""},
        {"\n\n\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tidy_lines(c.text), c.expected) << c.text;
}

TEST(ExtractText, NamesAndStems) {
    struct Case {
        std::string_view path, extension, stem;
    };
    // Only the last dot separates the extension, and it is lowered while the stem keeps its case.
    // A leading dot belongs to the name, so ".profile" is all stem. A path that ends in a slash
    // has no name and gets the stem "document".
    const Case cases[] = {
        {"/x/REPORT.PDF", "pdf", "REPORT"},
        {"/x/notes", "", "notes"},
        {"/x/archive.tar.gz", "gz", "archive.tar"},
        {"/x/.profile", "", ".profile"},
        {"/x/", "", "document"},
        {"/x/trailing.", "", "trailing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
        EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    }
}

// A document prints its unit, then each page as "[number] text", then each table as "{name N
// rows}". A page without a number shows "-", so a missing number can't pass for a real one.
std::string outcome(const std::filesystem::path& path) {
    auto doc = extract_text(path);
    if (!doc) return "error: " + doc.error().message;
    std::string out = doc->unit + ":";
    for (const auto& page : doc->pages)
        out += " [" + (page.number ? std::to_string(*page.number) : "-") + "] " + page.text;
    // The row count includes the heading row, so two JSON records show as 3 rows.
    for (const auto& table : doc->tables)
        out += " {" + table.name + " " + std::to_string(table.rows.size()) + " rows}";
    return out;
}

TEST(ExtractText, DispatchesOnTheExtension) {
    TempDir dir;
    struct Case {
        std::string_view name, bytes;
        std::string expected;
    };
    // The extension alone picks the reader, in either case, and an unknown one means plain text.
    // JSON that forms a table gives that table and no page; JSON that doesn't is kept as text, as
    // in "one.json". A file of spaces is accepted while an empty one is refused.
    const Case cases[] = {
        {"notes", "plain words", "pages: [-] plain words"},
        {"archive.tar.gz", "gz read as text", "pages: [-] gz read as text"},
        {"spaces.txt", "   ", "pages: [-]    "},
        {"empty.txt", "", "error: No text found in this file."},
        {"crlf.txt", "a\r\nb\rc", "pages: [-] a\nb\rc"},
        {"page.HTML", "<p>Hello &amp; <b>world</b>", "pages: [-] Hello & world"},
        {"letter.rtf", "{\\rtf1 caf\\'e9}", "pages: [-] caf\xC3\xA9"},
        {"people.json", R"([{"name":"a","age":1},{"name":"b","age":2}])", "pages: {people 3 rows}"},
        {"one.json", R"({"name":"a"})", R"(pages: [-] {"name":"a"})"},
        {"empty list.json", "[{},{}]", "pages: {empty list 3 rows}"},
        {"scan.pdf", "%PDF-1.4", "error: Couldn't read this PDF: the file is damaged or is not a PDF"},
        {"text.docx", "not a zip", "error: Couldn't open this document."},
        {"text.pptx", "not a zip", "error: Couldn't open this document."},
        {"text.doc", "not a compound file", "error: " + std::string(kWordUnreadable)},
        {"binary.md", std::string_view("a\0b", 3), "error: " + std::string(kUnreadableKind)},
    };
    // Writing returns the path of the new file, so each case goes through a real file with the
    // extension under test.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(dir.write(c.name, c.bytes)), c.expected) << c.name;
}

TEST(ExtractText, OpeningAndReadingFailuresNameTheSystemsError) {
    TempDir dir;
    EXPECT_EQ(outcome(dir.path() / "missing.txt"),
              "error: Couldn't open this file: No such file or directory (os error 2)");
    // A folder passes the size check and fails when it is read.
    EXPECT_EQ(outcome(dir.path()), "error: Couldn't read this file: Is a directory (os error 21)");
}

TEST(ExtractText, TheSizeLimitCountsWholeMebibytes) {
    TempDir dir;
    auto over = dir.write("over.txt", "");
    // Resizing extends the file with zero bytes, so nothing of this size has to be built in memory
    // by the test.
    std::filesystem::resize_file(over, kMaxDocumentBytes + 1);
    // One byte over the limit is refused, yet both figures read 200 because the size is shown in
    // whole mebibytes.
    EXPECT_EQ(outcome(over), "error: This file is too big (200 MB); the limit is 200 MB");
    auto exact = dir.write("exact.txt", "");
    // Exactly the limit is allowed. The zero bytes then fail the check for binary content, and
    // that different message proves the size check was passed.
    std::filesystem::resize_file(exact, kMaxDocumentBytes);
    // Read (and refused only for what it holds: zero bytes).
    EXPECT_EQ(outcome(exact), "error: " + std::string(kUnreadableKind));
}

TEST(ExtractText, OfficeFilesThroughTheirReaders) {
    EXPECT_EQ(outcome(testing::fixture_path("nodoc.docx")), "error: No text found in this file.");
    auto slides = extract_text(testing::fixture_path("twelve.pptx"));
    ASSERT_TRUE(slides) << slides.error().message;
    EXPECT_EQ(slides->unit, "slides");
    ASSERT_EQ(slides->pages.size(), 12u);
    // The headings that separate slides end up as page numbers, counted from 1, and are gone from
    // the text.
    for (std::uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(slides->pages[i].number, i + 1);
        EXPECT_EQ(slides->pages[i].text, "Text of slide " + std::to_string(i + 1));
    }
    auto word = extract_text(testing::fixture_path("tables.docx"));
    ASSERT_TRUE(word) << word.error().message;
    ASSERT_EQ(word->tables.size(), 1u);
    EXPECT_EQ(word->tables[0].name, "tables table 3");
    // A Word 2007 file under the old extension is no compound file.
    TempDir dir;
    // The bytes are a valid .docx, but the ".doc" ending sends them to the reader for the older
    // format, which refuses them; the content isn't used to choose another reader.
    EXPECT_EQ(outcome(dir.write("renamed.doc", testing::fixture("tables.docx"))),
              "error: " + std::string(kWordUnreadable));
}

}  // namespace
}  // namespace velmoran::data::docs
