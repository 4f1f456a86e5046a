/*
 * Checks spreadsheet reading at three levels against the same small table stored in several
 * formats. Workbook gives a sheet's used range with values as the file holds them;
 * read_spreadsheet builds on the same files but moves dates onto one calendar and drops sheets
 * without data; spreadsheet_text turns a file's bytes into readable text. The helpers render cells
 * as words that include their kind, so a right value of the wrong kind still fails. A change in
 * one level can be right for it and wrong for another, which is why the expected dates, errors and
 * blank sheets differ between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/cells/dates.h"
#include "data/cells/sheets.h"
#include "data/cells/text_form.h"
#include "data/cells/workbook.h"
#include "data/docs/fixtures.h"

namespace velmoran::data::cells {
namespace {

using docs::testing::read_file;

std::filesystem::path sheet_fixture(std::string_view name) {
    return std::filesystem::path(VELMORAN_SHEET_FIXTURES) / std::string(name);
}

// A cell as kind:value, so that whole sheets compare as lists of words.
std::string shown(const Sheet& sheet, const CellValue& cell) {
    // Date cells, like text cells, are read through the sheet, so a cell must be shown with the
    // sheet it belongs to.
    switch (cell.kind) {
        case CellValue::Kind::Empty:
            return "empty";
        case CellValue::Kind::Bool:
            return cell.boolean ? "bool:true" : "bool:false";
        case CellValue::Kind::Number:
            return "number:" + docs::plain_decimal(cell.number);
        case CellValue::Kind::Text:
            return "text:" + std::string(sheet.text(cell));
        case CellValue::Kind::Date:
            return "date:" + std::string(sheet.text(cell));
    }
    // Reached only if kind holds a value outside the cases above; the odd word then fails the
    // comparison instead of leaving the function without a result.
    return "?";
}

// Keeps the rows apart, so a missing or extra cell shows up in its own row and doesn't shift the
// rest.
std::vector<std::vector<std::string>> shown_rows(const Sheet& sheet) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : sheet.rows) {
        rows.emplace_back();
        for (const auto& cell : row)
            rows.back().push_back(shown(sheet, cell));
    }
    return rows;
}

// The one table every fixture holds, as the data workspace reads it: the error cell is Empty, dates are
// Date texts, durations numbers (ods keeps a duration as its ISO text).
std::vector<std::vector<std::string>> expected_table(bool ods) {
    // The spans are the same length of time either way: 36 hours is 1.5 days and 6 hours is 0.25.
    // The empty cell in Ada's row is the division error that the text form further down still
    // shows.
    return {
        {"text:Name", "text:Amount", "text:When", "text:Flag", "text:Check", "text:Span"},
        {"text:Ada", "number:12", "date:2024-01-01", "bool:true", "empty",
         ods ? "text:PT36H00M00S" : "number:1.5"},
        {"text:Caf\u00e9 \u00fcber", "number:2.5", "date:2024-01-01 12:00:00", "bool:false", "number:-7",
         ods ? "text:PT06H00M00S" : "number:0.25"},
    };
}

TEST(Workbooks, EveryFormatGivesTheSameCells) {
    for (std::string_view name : {"book.xlsx", "book.xlsm", "book1904.xlsx", "book.xlsb", "book1904.xlsb",
                                  "book.xls", "book1904.xls", "book.ods"}) {
        auto sheets = read_spreadsheet(sheet_fixture(name));
        ASSERT_TRUE(sheets) << name << ": " << sheets.error().message;
        // Stops before [0] is used on a list without sheets.
        ASSERT_FALSE(sheets->empty()) << name;
        EXPECT_EQ((*sheets)[0].name, "Data") << name;
        auto rows = shown_rows((*sheets)[0]);
        // The xls fixture holds two more rows below the table (a formula's text, a wide label).
        if (rows.size() > 3) rows.resize(3);
        EXPECT_EQ(rows, expected_table(name.ends_with(".ods"))) << name;
    }
}

TEST(Workbooks, SheetsListedAndUsedRanges) {
    struct Case {
        std::string_view file;
        std::vector<std::string> names;  // as the reader lists them
    };
    // Names are listed whether or not a sheet holds data, so Blank appears here although
    // read_spreadsheet leaves it out.
    const Case cases[] = {
        // The chart sheet is not listed; the hidden one is.
        {"book.xlsx", {"Data", "Hidden", "Blank"}},
        {"book.xls", {"Data"}},
        {"book.xlsb", {"Data"}},
        {"book.ods", {"Data", "Shapes", "Blank"}},
    };
    for (const auto& c : cases) {
        auto book = workbook::Workbook::open(sheet_fixture(c.file));
        ASSERT_TRUE(book) << c.file << ": " << book.error().message;
        EXPECT_EQ(book->sheet_names(), c.names) << c.file;
        // A styled empty cell at T40 and a dimension record of A1:Z99 do not widen the range; neither do
        // LibreOffice's repeated empty columns and its million repeated empty rows.
        auto range = book->range("Data");
        ASSERT_TRUE(range) << c.file;
        EXPECT_EQ(range->first_row, 0u) << c.file;
        EXPECT_EQ(range->columns, 6u) << c.file;
        // Rows are counted from the first used one to the last, gaps included. The xls has three
        // table rows, an empty fourth and text in the fifth, hence 5.
        EXPECT_EQ(range->rows, c.file == "book.xls" ? 5u : 3u) << c.file;
    }
    // Leaving the chart sheet out of the list isn't enough: asking for it by name must fail too.
    EXPECT_FALSE(workbook::Workbook::open(sheet_fixture("book.xlsx"))->range("Chart"));
}

// A workbook cell as kind:value, its text read from the range.
std::string range_cell(const workbook::Range& range, const workbook::Cell& cell) {
    // The kind goes in as its number, so an Int 3 and a Float 3 compare as different cells. Only
    // Int is read from the integer field; dates and durations share the number field with Float.
    const std::string kind = std::to_string(static_cast<int>(cell.kind)) + ":";
    switch (cell.kind) {
        case workbook::CellKind::Empty:
            return kind;
        case workbook::CellKind::Int:
            return kind + std::to_string(cell.integer);
        case workbook::CellKind::Float:
        case workbook::CellKind::DateTime:
        case workbook::CellKind::Duration:
            return kind + docs::plain_decimal(cell.number);
        case workbook::CellKind::Bool:
            return kind + (cell.boolean ? "true" : "false");
        case workbook::CellKind::Error:
            return kind + std::string(workbook::error_text(cell.error));
        default:
            return kind + std::string(range.text_of(cell));
    }
}

// The same cells written last row first, one row right to left and one cell twice (the later one holds)
// give the range of the file written in order.
TEST(Workbooks, CellsInAnyOrder) {
    // The workbook is a temporary that is gone after this statement, while the range is used to
    // the end of the test. A range must therefore hold its own cells and texts and not point into
    // the workbook.
    auto ordered = workbook::Workbook::open(sheet_fixture("book.xlsx"))->range("Data");
    auto unordered = workbook::Workbook::open(sheet_fixture("unordered.xlsx"))->range("Data");
    ASSERT_TRUE(ordered && unordered);
    // The origin is compared apart from the cells: a range shifted by a row but with the same
    // contents would otherwise pass.
    EXPECT_EQ(unordered->first_row, ordered->first_row);
    EXPECT_EQ(unordered->first_column, ordered->first_column);
    // With equal rows and columns, index i means the same position in both ranges, which the loop
    // below relies on.
    ASSERT_EQ(unordered->rows, ordered->rows);
    ASSERT_EQ(unordered->columns, ordered->columns);
    for (std::size_t i = 0; i < ordered->cells.size(); ++i)
        EXPECT_EQ(range_cell(*unordered, unordered->cells[i]), range_cell(*ordered, ordered->cells[i])) << i;
}

TEST(Workbooks, OneThousandNineHundredAndFourFlags) {
    for (std::string_view name : {"book1904.xlsx", "book1904.xls", "book1904.xlsb"}) {
        auto book = workbook::Workbook::open(sheet_fixture(name));
        ASSERT_TRUE(book) << name;
        EXPECT_TRUE(book->date1904()) << name;
        // The serial stays as written: only the data workspace's dates move onto the 1900 count.
        EXPECT_EQ(book->range("Data")->cells[2 * 6 + 2].number, 45292.5 - kDate1904Offset) << name;
    }
    EXPECT_FALSE(workbook::Workbook::open(sheet_fixture("book.xlsx"))->date1904());
}

TEST(Workbooks, RefusalsSayWhy) {
    struct Case {
        std::string_view file;
        std::string_view error;
    };
    // The messages are compared whole, since they are what the reader of the error sees. An inner
    // reason keeps its place after the common opening, down to the part of the package at fault;
    // the size refusal stands alone without that opening.
    const Case cases[] = {
        {"encrypted.xls", "Couldn't open this spreadsheet: the workbook is protected by a password"},
        {"doctype.xlsx",
         "Couldn't open this spreadsheet: _rels/.rels: a document type declaration in a workbook part"},
        {"xlsx_named.xls", "Couldn't open this spreadsheet: This isn't a compound file."},
        {"not_a_workbook.xlsx",
         "Couldn't open this spreadsheet: This isn't a ZIP archive (or it is damaged)."},
        {"bomb.xlsx", "This spreadsheet is too big to read."},
    };
    for (const auto& c : cases) {
        auto sheets = read_spreadsheet(sheet_fixture(c.file));
        ASSERT_FALSE(sheets) << c.file;
        EXPECT_EQ(sheets.error().message, c.error) << c.file;
    }
    // Keeps the fixture under 102400 bytes on disk, so that the case stays about content that
    // grows when unpacked and not about a large file.
    EXPECT_LT(std::filesystem::file_size(sheet_fixture("bomb.xlsx")), 100u * 1024);
}

TEST(Workbooks, SheetsWithoutDataAreLeftOut) {
    // Both Blank sheets hold only spaces or styled empty cells; they are read, but not kept.
    auto sheets = read_spreadsheet(sheet_fixture("book.ods"));
    ASSERT_TRUE(sheets);
    // The file lists Data, Shapes and Blank; two remain, in their original order.
    ASSERT_EQ(sheets->size(), 2u);
    EXPECT_EQ((*sheets)[1].name, "Shapes");
    auto xlsx = read_spreadsheet(sheet_fixture("book.xlsx"));
    ASSERT_TRUE(xlsx);
    ASSERT_EQ(xlsx->size(), 2u);
    // Being hidden is no reason to drop a sheet: only Blank is missing from the three listed.
    EXPECT_EQ((*xlsx)[1].name, "Hidden");
}

TEST(Workbooks, RepeatCountsNeverAskForTheWholeGrid) {
    auto book = workbook::Workbook::open(sheet_fixture("repeats.ods"));
    ASSERT_TRUE(book);
    // The refusal concerns this one sheet; opening the workbook has already succeeded.
    EXPECT_EQ(book->range("Huge").error().message, "content.xml: the sheet holds too many cells");
    auto sheets = read_spreadsheet(sheet_fixture("repeats.ods"));
    ASSERT_TRUE(sheets);
    // A sheet whose range is refused is left out, and the rest of the file is still read.
    ASSERT_EQ(sheets->size(), 1u);
    EXPECT_EQ((*sheets)[0].name, "Fine");
    // Three equal rows of two cells: small repeat counts are still expanded in full.
    EXPECT_EQ(shown_rows((*sheets)[0]), std::vector<std::vector<std::string>>(3, {"number:2", "number:2"}));
}

TEST(TextForm, ShowsCellsAsTheWorkbookHoldsThem) {
    // Values are shown as stored: 45292 in the xlsx, 43830 in the 1904 file and an ISO date in the
    // ods are the same day. Errors keep their code, and a blank sheet still gets its heading.
    // Letters and row numbers are the sheet's own, so Hidden starts at column C and goes from row
    // 5 to row 7, passing over the empty row. Empty cells keep their separators, which holds later
    // values under the right letter; line breaks and tabs within a cell stay.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"book.xlsx",
         "## Sheet: Data\nColumns: A | B | C | D | E | F\n"
         "Row 1: Name | Amount | When | Flag | Check | Span\n"
         "Row 2: Ada | 12 | 45292 | true | #DIV/0! | 1.5\n"
         "Row 3: Caf\u00e9 \u00fcber | 2.5 | 45292.5 | false | -7 | 0.25\n\n"
         "## Sheet: Hidden\nColumns: C | D | E\nRow 5: formula text |  | 3\nRow 7:  | 2024-03-05T14:30:00 | "
         "\n\n"
         "## Sheet: Blank\nColumns: B\n\n"},
        {"book.ods",
         "## Sheet: Data\nColumns: A | B | C | D | E | F\n"
         "Row 1: Name | Amount | When | Flag | Check | Span\n"
         "Row 2: Ada | 12 | 2024-01-01 | true | #DIV/0! | PT36H00M00S\n"
         "Row 3: Caf\u00e9 \u00fcber | 2.5 | 2024-01-01T12:00:00 | false | -7 | PT06H00M00S\n\n"
         "## Sheet: Shapes\nColumns: A | B | C | D | E\nRow 5:  |  | wide\ntwo\tlines |  | 0.25\n"
         "Row 6: 1 | 1 | 1 |  | \nRow 7: 1 | 1 | 1 |  | \n\n"
         "## Sheet: Blank\nColumns: A\n\n"},
        {"book.xls",
         "## Sheet: Data\nColumns: A | B | C | D | E | F\n"
         "Row 1: Name | Amount | When | Flag | Check | Span\n"
         "Row 2: Ada | 12 | 45292 | true | #DIV/0! | 1.5\n"
         "Row 3: Caf\u00e9 \u00fcber | 2.5 | 45292.5 | false | -7 | 0.25\n"
         "Row 5:  |  | formula text | \u20ac wide |  | \n\n"},
        {"book1904.xlsb",
         "## Sheet: Data\nColumns: A | B | C | D | E | F\n"
         "Row 1: Name | Amount | When | Flag | Check | Span\n"
         "Row 2: Ada | 12 | 43830 | true | #DIV/0! | 1.5\n"
         "Row 3: Caf\u00e9 \u00fcber | 2.5 | 43830.5 | false | -7 | 0.25\n\n"},
    };
    for (const auto& [file, expected] : cases) {
        auto text = docs::spreadsheet_text(read_file(sheet_fixture(file)));
        ASSERT_TRUE(text) << file << ": " << text.error().message;
        EXPECT_EQ(*text, expected) << file;
    }
}

TEST(TextForm, RefusesWhatIsNotAWorkbook) {
    // The function gets bytes without a file name, so the format must be found from the content.
    // Comma-separated text is refused here although it is a table, and empty input gets the same
    // answer.
    EXPECT_EQ(docs::spreadsheet_text("Name,Amount\nAda,12\n").error().message,
              "Couldn't open this spreadsheet: Cannot detect file format");
    EXPECT_EQ(docs::spreadsheet_text("").error().message,
              "Couldn't open this spreadsheet: Cannot detect file format");
}

TEST(TextForm, ColumnLettersAndNumbers) {
    // Columns count from 1, and there is no zero digit: 702 is 26 * 26 + 26, so ZZ, and 703 needs
    // a third letter. XFD is 24 * 676 + 6 * 26 + 4 = 16384, the last column Excel has.
    const std::pair<std::uint64_t, std::string_view> letters[] = {
        {1, "A"}, {26, "Z"}, {27, "AA"}, {28, "AB"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
    for (const auto& [n, text] : letters)
        EXPECT_EQ(docs::column_letters(n), text) << n;
    // Expected texts are std::string, not views, because the last one is built here and a view of
    // it would dangle. No exponent is ever expected: 1.5e300 is 15 followed by 299 zeros, the
    // short digits padded out, and 0.1 shows no binary rounding tail. Negative zero loses its
    // sign.
    const std::pair<double, std::string> numbers[] = {
        {3, "3"},
        {1.5, "1.5"},
        {1e20, "100000000000000000000"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {-2.5e-3, "-0.0025"},
        {45292, "45292"},
        {1e16, "10000000000000000"},
        {123456.789, "123456.789"},
        {0, "0"},
        {-0.0, "0"},
        {1.5e300, "15" + std::string(299, '0')},
    };
    for (const auto& [x, text] : numbers)
        EXPECT_EQ(docs::plain_decimal(x), text) << x;
}

}  // namespace
}  // namespace velmoran::data::cells
