/*
 * Tests the two steps that turn a column of loose cells into typed values. sheet_preview looks at
 * the whole column and guesses its kind, day order and decimal sign; sheet_rows then converts one
 * cell under such a guess. Column builds the input for both from short strings. The guessing tests
 * go through the first step, while the typing test writes the guess by hand, so a failure points
 * to one step. The last tests cover number text and kind names.
 */
#include "data/cells/kinds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::data::cells {
namespace {

// A column written compactly: "#3.5" a number cell, "?yes" a boolean, "@2024-01-01" a date, "" empty,
// anything else text.
struct Column {
    // Text and date cells are made through this sheet, so they must be read with the same one;
    // that is why both are kept together.
    Sheet sheet;
    std::vector<CellValue> cells;
    explicit Column(const std::vector<std::string>& specs) {
        for (const auto& s : specs)
            cells.push_back(cell(s));
    }
    CellValue cell(std::string_view s) {
        // Has to come first: the checks below read s[0], which an empty view does not have.
        if (s.empty()) return CellValue::empty();
        if (s[0] == '#') return CellValue::of_number(std::stod(std::string(s.substr(1))));
        if (s[0] == '?') return CellValue::of_bool(s == "?yes");
        if (s[0] == '@') return sheet.date_cell(s.substr(1));
        return sheet.text_cell(s);
    }
    // Passes pointers into cells, so cells must not grow or move before sheet_preview returns.
    ColumnGuess guess(DayFirst choice = DayFirst::Detect) const {
        std::vector<const CellValue*> pointers;
        for (const auto& c : cells)
            pointers.push_back(&c);
        return sheet_preview(sheet, pointers, choice);
    }
};

std::vector<std::string> repeated(std::string_view value, int n) {
    return std::vector<std::string>(n, std::string(value));
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A kind needs 95 of 100 filled cells to fit; the other 5 are counted as unreadable. With 94 the
// column falls back to text, which takes any cell, so the count is 0. Blanks stay out of the sum.
// One cell with a time makes a date column a datetime, and leading zeros as in 00123 keep a column
// text, because a number would lose them.
TEST(ColumnKinds, GuessesFromTheCells) {
    struct Case {
        std::string_view name;
        std::vector<std::string> cells;
        ColumnKind kind;
        std::uint64_t unreadable;
        // These defaults are also what the guess must report when no cell gives evidence, since
        // both flags are compared for every case, dates or not.
        bool day_first = true;
        bool decimal_comma = false;
    };
    const Case cases[] = {
        {"95 of 100 numbers", joined(repeated("12", 95), repeated("word", 5)), ColumnKind::Integer, 5},
        {"94 of 100 numbers", joined(repeated("12", 94), repeated("word", 6)), ColumnKind::Text, 0},
        {"yes and no", {"yes", "no", "Yes", "?yes"}, ColumnKind::Bool, 0},
        {"ones and zeros", {"1", "0", "1"}, ColumnKind::Integer, 0},
        {"day first vote", {"13/01/2024", "02/01/2024"}, ColumnKind::Date, 0, true},
        {"month first vote", {"01/13/2024", "02/01/2024"}, ColumnKind::Date, 0, false},
        {"no votes", {"01/02/2024", "03/04/2024"}, ColumnKind::Date, 0, true},
        {"with times", {"2024-01-01", "2024-01-01 08:30"}, ColumnKind::Datetime, 0},
        {"without times", {"2024-01-01", "2024-01-02"}, ColumnKind::Date, 0},
        {"date cells", {"@2024-01-01 10:00:00", "2024-01-02"}, ColumnKind::Datetime, 0},
        {"codes", {"00123", "00456", "789"}, ColumnKind::Text, 0},
        {"not codes", {"0.5", "0,5"}, ColumnKind::Number, 0},
        {"decimal comma", {"1.234,56", "12,5"}, ColumnKind::Number, 0, true, true},
        {"thousands only", {"1,234", "5,678"}, ColumnKind::Integer, 0},
        {"half money", {"$5", "\u20AC6", "7", "8"}, ColumnKind::Money, 0},
        {"quarter money", {"$5", "6", "7", "8"}, ColumnKind::Integer, 0},
        {"percent", {"5%", "6%", "7"}, ColumnKind::Percent, 0},
        {"fractions", {"#1.5", "2"}, ColumnKind::Number, 0},
        {"empty", {"", "  ", ""}, ColumnKind::Text, 0},
        {"blanks left out", {"", "3", "  ", "4"}, ColumnKind::Integer, 0},
    };
    for (const auto& c : cases) {
        Column column(c.cells);
        ColumnGuess g = column.guess();
        // Compared by name so that a failure prints readable kinds.
        EXPECT_EQ(kind_name(g.kind), kind_name(c.kind)) << c.name;
        EXPECT_EQ(g.unreadable, c.unreadable) << c.name;
        EXPECT_EQ(g.day_first, c.day_first) << c.name;
        EXPECT_EQ(g.decimal_comma, c.decimal_comma) << c.name;
    }
}

// The first column alone would vote month first, as 13 can only be a day, yet On still wins; Off
// does the same against a day-first vote.
TEST(ColumnKinds, ChoiceOfDayOrderOverridesTheVote) {
    Column column({"01/13/2024", "02/01/2024"});
    EXPECT_TRUE(column.guess(DayFirst::On).day_first);
    EXPECT_FALSE(Column({"13/01/2024"}).guess(DayFirst::Off).day_first);
}

// If the null pointer counted as a filled cell, only 1 of 2 would be a number, far below the share
// needed, and the kind would be text.
TEST(ColumnKinds, AbsentCellsCountAsEmpty) {
    Column column({"5"});
    const CellValue* cells[] = {&column.cells[0], nullptr};
    EXPECT_EQ(sheet_preview(column.sheet, cells, DayFirst::Detect).kind, ColumnKind::Integer);
}

// The prefix tells apart values that print alike: without it the double 12 and the integer 12
// would both read as 12.
std::string shown(const TypedValue& v) {
    if (std::holds_alternative<SqlNull>(v)) return "NULL";
    if (auto* i = std::get_if<std::int64_t>(&v)) return "INTEGER " + std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return "REAL " + fmt::format("{}", *d);
    return "TEXT " + std::get<std::string>(v);
}

// Digits in text are kept exactly up to the 64-bit limits, but number cells turn REAL from
// 9000000000000000 on. As Number, 9007199254740993 becomes ...992, because a double cannot hold
// odd integers above 2^53. Blank cells give NULL under the kinds tried here, which differs from a
// cell that does not fit and gives no value.
TEST(ColumnKinds, TypesEachCell) {
    struct Case {
        std::string_view cell;
        ColumnKind kind;
        std::string_view expected;  // "" when the cell does not fit
        bool day_first = true;
        bool decimal_comma = false;
    };
    const Case cases[] = {
        {"1e20", ColumnKind::Integer, "REAL 1e+20"},
        {"#1e20", ColumnKind::Integer, "REAL 1e+20"},
        {"42", ColumnKind::Integer, "INTEGER 42"},
        {"42.0", ColumnKind::Integer, "INTEGER 42"},
        {"42.5", ColumnKind::Integer, "REAL 42.5"},
        {"#8999999999999999", ColumnKind::Integer, "INTEGER 8999999999999999"},
        {"#9000000000000000", ColumnKind::Integer, "REAL 9000000000000000"},
        // Written as digits, a 64-bit integer is kept exactly; one past the range is a number.
        {"9223372036854775807", ColumnKind::Integer, "INTEGER 9223372036854775807"},
        {" -9223372036854775808 ", ColumnKind::Integer, "INTEGER -9223372036854775808"},
        {"+9007199254740993", ColumnKind::Integer, "INTEGER 9007199254740993"},
        {"9223372036854775808", ColumnKind::Integer, "REAL 9.223372036854776e+18"},
        {"9007199254740993", ColumnKind::Number, "REAL 9007199254740992"},
        {"-", ColumnKind::Integer, ""},
        {"1 234", ColumnKind::Integer, "INTEGER 1234"},
        {"words", ColumnKind::Integer, ""},
        {"12%", ColumnKind::Percent, "REAL 12"},
        {"12,5", ColumnKind::Number, "REAL 12.5", true, true},
        {"?yes", ColumnKind::Number, ""},
        {"@2024-01-01", ColumnKind::Number, ""},
        {"05/03/2024 14:00", ColumnKind::Date, "TEXT 2024-03-05"},
        {"05/03/2024 14:00", ColumnKind::Datetime, "TEXT 2024-03-05 14:00:00"},
        {"5 Mar 2024 14:00", ColumnKind::Date, ""},
        {"5 Mar 2024 14:00", ColumnKind::Datetime, ""},
        {"@2024-01-01 10:00:00", ColumnKind::Date, "TEXT 2024-01-01"},
        {"@2024-01-01 10:00:00", ColumnKind::Datetime, "TEXT 2024-01-01 10:00:00"},
        {"#45292", ColumnKind::Date, ""},
        {"   ", ColumnKind::Integer, "NULL"},
        {"   ", ColumnKind::Text, "NULL"},
        {"", ColumnKind::Date, "NULL"},
        {"no", ColumnKind::Bool, "INTEGER 0"},
        {"?yes", ColumnKind::Bool, "INTEGER 1"},
        {"#1", ColumnKind::Bool, ""},
        {"#3", ColumnKind::Text, "TEXT 3"},
        {"#2.50", ColumnKind::Text, "TEXT 2.5"},
        {"?yes", ColumnKind::Text, "TEXT TRUE"},
        {"  word  ", ColumnKind::Text, "TEXT word"},
    };
    for (const auto& c : cases) {
        Column column({std::string(c.cell)});
        // Filled by position, so the order of ColumnGuess's fields matters here. Imposing the kind
        // lets a cell be tried under one that the guess would never pick for it.
        ColumnGuess g{0, c.kind, c.day_first, c.decimal_comma};
        auto v = sheet_rows(column.sheet, column.cells[0], g);
        EXPECT_EQ(v ? shown(*v) : "", c.expected) << c.cell << " as " << kind_name(c.kind);
    }
}

// Numbers are written without an exponent and with rounding noise removed: 0.1 + 0.2 is stored as
// 0.30000000000000004 but shows 0.3, and 0.00000000001 shows as 0.
TEST(ColumnKinds, CellTextOfNumbers) {
    const std::pair<double, std::string_view> cases[] = {
        {42, "42"},
        {-7, "-7"},
        {1.5, "1.5"},
        {0.1 + 0.2, "0.3"},
        {1e20, "100000000000000000000"},
        {1e15, "1000000000000000"},
        {0.00000000001, "0"},
        {2.5e-5, "0.000025"},
    };
    Sheet sheet;
    for (const auto& [x, expected] : cases)
        EXPECT_EQ(cell_text(sheet, CellValue::of_number(x)), expected) << x;
    EXPECT_EQ(cell_text(sheet, CellValue::of_bool(false)), "FALSE");
    EXPECT_EQ(cell_text(sheet, CellValue::empty()), "");
    EXPECT_EQ(cell_text(sheet, sheet.date_cell("2024-01-01")), "2024-01-01");
}

TEST(ColumnKinds, KindNamesRoundTrip) {
    // The kinds are listed by hand, so a new one is checked only once it is added here.
    for (auto kind : {ColumnKind::Integer, ColumnKind::Number, ColumnKind::Money, ColumnKind::Percent,
                      ColumnKind::Date, ColumnKind::Datetime, ColumnKind::Bool, ColumnKind::Text})
        EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
    EXPECT_EQ(kind_name(ColumnKind::Datetime), "datetime");
    EXPECT_FALSE(kind_from_name("float"));
}

}  // namespace
}  // namespace velmoran::data::cells
