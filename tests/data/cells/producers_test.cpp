// The same table as LibreOffice Calc writes it in each format, and LibreOffice's own reading of the
// hand-made xlsb files. Skipped without LibreOffice on a developer's machine, never in CI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data/cells/dates.h"
#include "data/cells/sheets.h"
#include "data/cells/text_form.h"
#include "data/cells/workbook.h"
#include "data/docs/fixtures.h"

namespace velmoran::data::cells {
namespace {

std::filesystem::path office_fixture(std::string_view name) {
    return std::filesystem::path(VELMORAN_OFFICE_FIXTURES) / std::string(name);
}

// One file stands for the whole set. Returning true in CI without it lets the tests go on and fail
// when they open the missing file, where a skip would go unnoticed. CI must be exactly "true";
// unset or otherwise, the tests skip.
bool office_fixtures_present() {
    if (std::filesystem::exists(office_fixture("table.xlsx"))) return true;
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";  // CI has LibreOffice: a missing fixture is a failure there
}

// Flattens the first sheet row by row into words whose first letter tells the kind, so the text
// "12" (t12) can't pass for the number 12 (n12). Row ends aren't marked: with six columns, row r
// and column c land at r * 6 + c.
std::vector<std::string> cells_of(const std::vector<Sheet>& sheets) {
    std::vector<std::string> out;
    // at() throws when there are no sheets, which is what makes the plain sheets[0] inside the
    // loop valid.
    for (const auto& row : sheets.at(0).rows)
        for (const auto& cell : row) {
            const Sheet& s = sheets[0];
            switch (cell.kind) {
                case CellValue::Kind::Empty:
                    out.push_back("empty");
                    break;
                case CellValue::Kind::Bool:
                    out.push_back(cell.boolean ? "true" : "false");
                    break;
                case CellValue::Kind::Number:
                    out.push_back("n" + docs::plain_decimal(cell.number));
                    break;
                case CellValue::Kind::Text:
                    out.push_back("t" + std::string(s.text(cell)));
                    break;
                case CellValue::Kind::Date:
                    out.push_back("d" + std::string(s.text(cell)));
                    break;
            }
        }
    return out;
}

TEST(Producers, EveryFormatOfOneSourceGivesTheSameCells) {
    if (!office_fixtures_present())
        GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
    // Three rows of six cells, the header first. The span column holds days: 1.5 is 36 hours and
    // 0.25 is 6 hours.
    const std::vector<std::string> workbook = {
        "tName",
        "tAmount",
        "tWhen",
        "tFlag",
        "tCheck",
        "tSpan",
        "tAda",
        "n12",
        "d2024-01-01",
        "true",
        "empty",
        "n1.5",
        "tCaf\u00e9 \u00fcber",
        "n2.5",
        "d2024-01-01 12:00:00",
        "false",
        "n-7",
        "n0.25",
    };
    // OpenDocument keeps a duration as its ISO text.
    std::vector<std::string> ods = workbook;
    // The span column is the sixth, so its two values sit at 1 * 6 + 5 = 11 and 2 * 6 + 5 = 17.
    // Adding a column or a row above means working these out again.
    ods[11] = "tPT36H00M00S";
    ods[17] = "tPT06H00M00S";
    // The 1904 twins are held to the same list as the others, so their dates must already have
    // been moved onto the 1900 count by the time they are compared.
    for (std::string_view name :
         {"table.xlsx", "table1904.xlsx", "table.xls", "table1904.xls", "table.ods", "table1904.ods"}) {
        auto sheets = read_spreadsheet(office_fixture(name));
        ASSERT_TRUE(sheets) << name << ": " << sheets.error().message;
        EXPECT_EQ(cells_of(*sheets), name.ends_with(".ods") ? ods : workbook) << name;
    }
}

TEST(Producers, LibreOfficeWritesTheNineteenFourFlag) {
    if (!office_fixtures_present())
        GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
    // Otherwise the 1904 twins above would prove nothing: both would be 1900 files.
    for (std::string_view name : {"table1904.xlsx", "table1904.xls"}) {
        auto book = workbook::Workbook::open(office_fixture(name));
        ASSERT_TRUE(book) << name;
        EXPECT_TRUE(book->date1904()) << name;
        // Row 1, column 2 is Ada's date. 45292 is 2024-01-01 counted from 1900; the 1904 file
        // holds 43830, which is 1462 less. Workbook hands out the number in the file, and
        // read_spreadsheet is the one that moves it.
        EXPECT_EQ(book->range("Data")->cells[1 * 6 + 2].number, 45292 - kDate1904Offset) << name;
    }
    // The opposite case: without it, a reader that reported the 1904 flag for every file would
    // pass.
    for (std::string_view name : {"table.xlsx", "table.xls"})
        EXPECT_FALSE(workbook::Workbook::open(office_fixture(name))->date1904()) << name;
}

TEST(Producers, XlsbAgreesWithLibreOfficesCsv) {
    if (!office_fixtures_present())
        GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
    for (std::string_view stem : {"book", "book1904"}) {
        // The xlsb comes from the sheet fixtures and its CSV from the LibreOffice ones, so both
        // sets must be built from the same book.
        const auto xlsb = std::filesystem::path(VELMORAN_SHEET_FIXTURES) / (std::string(stem) + ".xlsb");
        auto book = workbook::Workbook::open(xlsb);
        ASSERT_TRUE(book) << stem;
        auto range = book->range("Data");
        ASSERT_TRUE(range) << stem;
        // LibreOffice writes the values themselves (serial numbers, not dates), booleans in capitals.
        Sheet csv =
            split_delimited(docs::testing::read_file(office_fixture(std::string(stem) + "-Data.csv")), "csv");
        // Together with the width check in the loop, this stops the test before a row or column
        // that one side lacks could be indexed.
        ASSERT_EQ(csv.rows.size(), range->rows) << stem;
        for (std::uint32_t r = 0; r < range->rows; ++r) {
            ASSERT_EQ(csv.rows[r].size(), range->columns) << stem << " row " << r;
            for (std::uint32_t c = 0; c < range->columns; ++c) {
                // Range cells lie in one row-major list: with six columns, row 1 and column 2 are
                // at 8.
                const auto& cell = range->cells[r * range->columns + c];
                std::string ours;
                switch (cell.kind) {
                    case workbook::CellKind::Bool:
                        ours = cell.boolean ? "TRUE" : "FALSE";
                        break;
                    case workbook::CellKind::Error:
                        ours = std::string(workbook::error_text(cell.error));
                        break;
                    case workbook::CellKind::String:
                        ours = std::string(range->text_of(cell));
                        break;
                    // Leaves ours as the empty string, which is what an empty CSV field must read
                    // as.
                    case workbook::CellKind::Empty:
                        break;
                    default:
                        ours = docs::plain_decimal(cell.number);
                        break;
                }
                EXPECT_EQ(ours, csv.text(csv.rows[r][c])) << stem << " row " << r << " column " << c;
            }
        }
    }
}

}  // namespace
}  // namespace velmoran::data::cells

namespace velmoran::data::cells {
namespace {

TEST(Producers, LibxlsxwriterKindsAndTheirNineteenFourTwin) {
    const auto dir = std::filesystem::path(VELMORAN_SHEET_FIXTURES);
    // These files come from libxlsxwriter, so they have their own presence check; a machine
    // without LibreOffice still runs this test. As above, only a run outside CI may skip.
    if (!std::filesystem::exists(dir / "kinds.xlsx")) {
        const char* ci = std::getenv("CI");
        if (!ci || std::string_view(ci) != "true")
            GTEST_SKIP() << "libxlsxwriter is not installed (scripts/setup installs libxlsxwriter-dev)";
    }
    // Three rows of nine cells. Number formats leave no trace beyond dates: the money cell is a
    // plain 1234.5, and 1.25 in the span column is 30 hours. "tab" is the text "ab" after its kind
    // letter, showing that a formula's cached result may be text as well as a number.
    const std::vector<std::string> expected = {
        "tText",
        "tDate",
        "tStamp",
        "tTime",
        "tSpan",
        "tFormula",
        "tFlag",
        "tMoney",
        "tRich",
        // A time of day has no date: it stays a number. A formula gives its cached result; a rich
        // string its runs joined.
        "tplain",
        "d2024-01-01",
        "d2024-01-01 18:00:00",
        "n0.5",
        "n1.25",
        "n42",
        "true",
        "n1234.5",
        "tbold plain",
        "tsecond",
        "d2024-01-02 12:00:00",
        "empty",
        "empty",
        "empty",
        "tab",
        "false",
        "empty",
        "empty",
    };
    // One list serves both files, so a date in the 1904 twin that wasn't shifted would show up
    // here as a different day.
    for (std::string_view name : {"kinds.xlsx", "kinds1904.xlsx"}) {
        auto sheets = read_spreadsheet(dir / name);
        ASSERT_TRUE(sheets) << name << ": " << sheets.error().message;
        EXPECT_EQ(cells_of(*sheets), expected) << name;
    }
    // Shows that the second file really counts from 1904; if it didn't, the loop would have
    // compared two files of the same kind.
    EXPECT_TRUE(workbook::Workbook::open(dir / "kinds1904.xlsx")->date1904());
}

}  // namespace
}  // namespace velmoran::data::cells
