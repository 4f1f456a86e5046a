// Sheet layout and column kinds on sheets read from delimited text, the name rule of stored documents,
// and the MIME types of picture files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/picture_mime.h"
#include "data/cells/sheets.h"
#include "data/docs/names.h"
#include "data/store/layout.h"

namespace velmoran::dataimport_test {
namespace {

using data::store::ColumnKind;
using data::store::Sheet;

// Blank lines stay in the sheet as rows, which the header positions expected below depend on.
Sheet csv(std::string text) {
    return data::cells::split_delimited(std::move(text), "Sheet1");
}

std::string joined(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels)
        out += (out.empty() ? "" : "|") + label;
    return out;
}

// The header's position is given in two ways: header_row is the user's choice counted from 1, with
// no value meaning that it is to be found, while header is the resulting index counted from 0.
TEST(SheetLayout, FindsTheHeaderNamesTheColumnsAndLeavesOutBlankAndTotalsRows) {
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::uint64_t> header_row;
        std::size_t header;
        std::string labels;
        std::size_t rows;
        std::uint64_t skipped;
    };
    // In the first case the title and two blank lines put the header at index 3, and those lines
    // do not count as skipped. In the totals case the row of empty cells, Total and Grand total
    // make 3 skipped. In the last case the second x becomes "x 2", so the real "x 2" after it is
    // taken and becomes "x 2 2".
    const Case cases[] = {
        {"title and blank lines above a full header",
         "Report\n\n\nName,Amount,When\na,1,x\nb,2,y\n",
         {},
         3,
         "Name|Amount|When",
         2,
         0},
        {"an empty header cell and repeated labels",
         "Amount,Amount,,Amount\n1,2,3,4\n",
         {},
         0,
         "Amount|Amount 2|Column 3|Amount 3",
         1,
         0},
        {"a data row wider than the header", "a,b\n1,2,3,4\n", {}, 0, "a|b|Column 3|Column 4", 1, 0},
        {"totals rows skipped, Totalled is data",
         "k,v\nx,1\n,\nTotal,1\nGrand total: 2024,5\nTotalled,3\n",
         {},
         0,
         "k|v",
         2,
         3},
        {"header row 0 counts as 1", "a,b\nc,d\ne,f\n", 0, 0, "a|b", 2, 0},
        {"header row 1", "a,b\nc,d\ne,f\n", 1, 0, "a|b", 2, 0},
        {"header row past the end takes the last row", "a,b\nc,d\ne,f\n", 9, 2, "e|f", 0, 0},
        {"a label that is taken with its number", "x,x,x 2\n1,2,3\n", {}, 0, "x|x 2|x 2 2", 1, 0},
    };
    for (const auto& c : cases) {
        const Sheet sheet = csv(c.text);
        const auto layout = data::store::sheet_layout(sheet, c.header_row);
        EXPECT_EQ(layout.header, c.header) << c.name;
        EXPECT_EQ(joined(layout.labels), c.labels) << c.name;
        EXPECT_EQ(layout.rows.size(), c.rows) << c.name;
        EXPECT_EQ(layout.skipped, c.skipped) << c.name;
    }
}

// Both rows are 320 cells wide. A data row can add columns beyond the header, so the cut must hold
// for it as well.
TEST(SheetLayout, IgnoresCellsPastThreeHundredColumns) {
    std::string row;
    for (int i = 0; i < 320; ++i)
        row += (i ? "," : "") + std::to_string(i);
    const Sheet sheet = csv(row + "\n" + row + "\n");
    EXPECT_EQ(data::store::sheet_layout(sheet, std::nullopt).labels.size(), 300u);
}

// Every third row holds a number and the rest words: a sample of every third row sees only numbers.
std::string every_third_a_number(std::size_t rows) {
    std::string text = "v\n";
    for (std::size_t i = 0; i < rows; ++i)
        text += i % 3 == 0 ? "7\n" : "word\n";
    return text;
}

// The sampled rows of the large sheet all hold 7, so the column is guessed as integer and the
// 40,000 words are not reported as unreadable: that count covers the sample alone.
TEST(ColumnKinds, SampleEveryStepthRowOfLargeSheetsAndEveryRowOfSmallerOnes) {
    const Sheet large = csv(every_third_a_number(60'000));
    auto layout = data::store::sheet_layout(large, std::nullopt);
    auto guesses = data::store::guess_column_kinds(large, layout, std::nullopt);
    ASSERT_EQ(guesses.size(), 1u);
    EXPECT_EQ(guesses[0].kind, ColumnKind::Integer);
    EXPECT_EQ(guesses[0].unreadable, 0u);

    // One row below 40,000 every row is read, and 26,666 words against 13,333 numbers make the
    // column text.
    const Sheet smaller = csv(every_third_a_number(39'999));
    // The layout belongs to the sheet it was made from, so it is made anew before guessing.
    layout = data::store::sheet_layout(smaller, std::nullopt);
    guesses = data::store::guess_column_kinds(smaller, layout, std::nullopt);
    EXPECT_EQ(guesses[0].kind, ColumnKind::Text);
}

// Names that differ in case or carry a space give no kind, which is why an import choice of
// "Integer" falls back to the guess.
TEST(ColumnKinds, NamesMatchExactlyInLowerCase) {
    EXPECT_EQ(data::cells::kind_from_name("integer"), ColumnKind::Integer);
    EXPECT_EQ(data::cells::kind_from_name("datetime"), ColumnKind::Datetime);
    EXPECT_EQ(data::cells::kind_from_name("Integer"), std::nullopt);
    EXPECT_EQ(data::cells::kind_from_name("integer "), std::nullopt);
    // SQLite has no column types for truth values or dates, so they are kept as integers and as
    // text.
    EXPECT_EQ(data::store::sql_type(ColumnKind::Bool), "INTEGER");
    EXPECT_EQ(data::store::sql_type(ColumnKind::Percent), "REAL");
    EXPECT_EQ(data::store::sql_type(ColumnKind::Date), "TEXT");
}

TEST(DocumentNames, AcceptOnlyTheFiveKindsOfSafeNames) {
    const std::string letters115(115, 'a');
    // Each of these letters takes two bytes in UTF-8, so 60 of them with the extension are 124
    // bytes but 64 characters: the limit of 120 is on bytes.
    std::string two_byte;
    for (int i = 0; i < 60; ++i)
        two_byte += "\u00e9";
    struct Case {
        std::string name;
        bool valid;
    };
    // Letters and digits of any script pass, and the extension may be in upper case. Refused are a
    // leading dot, two dots in a row, path separators, control characters, emoji, broken UTF-8,
    // and anything after the extension, even a space.
    const Case cases[] = {
        {"a.pdf", true},
        {"REPORT.PDF", true},
        {"Plan \u2014 (2024) 3.pptx", true},
        {"R\u00e9sum\u00e9 na\u00efve.docx", true},
        {"\u8868\u683c.csv", true},
        {"Tom & Jerry, v2+final's_copy-1.xlsx", true},
        {"\u0661\u0662 \u2160 \u00bd.csv",
         true},  // Arabic-Indic digits (Nd), Roman numeral (Nl), one half (No)
        {"range 1\u20132.pdf", true},
        {letters115 + "a.xlsx", false},  // 121 bytes
        {letters115 + ".xlsx", true},    // 120 bytes
        {two_byte + ".pdf", false},      // 124 bytes in 64 characters
        {".pdf", false},
        {".hidden.pdf", false},
        {"a..b.pdf", false},
        {"a/b.pdf", false},
        {"a\\b.pdf", false},
        {"a.csv ", false},
        {"a.pdf.exe", false},
        {"100%.pdf", false},
        {"notes.txt", false},
        {"", false},
        {"smile \U0001F600.pdf", false},
        {"tab\t.pdf", false},
        {"a:b.pdf", false},
        {"bad \xff.pdf", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::documents::valid_document_name(c.name), c.valid) << c.name;
}

TEST(PictureMimeType, FollowsTheLastExtensionFullyLowerCased) {
    struct Case {
        std::string path;
        std::string_view mime;
    };
    // Whatever has no known extension falls back to PNG. That includes a name that is just ".gif",
    // where the dot starts the name, a dot in a folder's name, and a trailing dot, which leaves an
    // empty extension.
    const Case cases[] = {
        {"a.png", "image/png"},        {"/x/y/photo.JPG", "image/jpeg"}, {"a.b.Jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},        {"a.webp", "image/webp"},         {"a.BMP", "image/bmp"},
        {"a.tiff", "image/png"},       {"noextension", "image/png"},     {".gif", "image/png"},
        {"dir.jpg/file", "image/png"}, {"a.gif.", "image/png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(imagegen::picture_mime_type(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace velmoran::dataimport_test
