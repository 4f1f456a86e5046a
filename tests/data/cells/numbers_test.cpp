/*
 * Checks the readers that turn a cell's text into a number, a yes/no value, a totals-row verdict
 * or a column name. Each test walks a table of inputs and expected results and prints the input on
 * a mismatch, so a new rule is usually one more row. The tests share no state; only the totals
 * rows need a Sheet, because their text cells are made by it and judged together with it.
 */
#include "data/cells/numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmoran::data::cells {
namespace {

// An empty value means that the text must be refused; money and percent are then not compared. A
// percentage keeps the number as written: "12%" is 12 with the flag set, not 0.12.
struct NumberCase {
    std::string_view text;
    bool decimal_comma;
    std::optional<double> value;
    bool money = false;
    bool percent = false;
};

TEST(NumberText, ReadsAmountsAsWritten) {
    // Grouping marks are dropped without checking the group's length, so "1,5" is 15 unless the
    // comma is the decimal mark. Parentheses negate what they hold, which makes "(-5)" come out as
    // 5.
    const NumberCase cases[] = {
        {"1,234.56", false, 1234.56},
        {"1,5", false, 15},
        {"1 234 567", false, 1234567},
        {"1'234.5", false, 1234.5},
        {"1\u00A0234.5", false, 1234.5},
        {"1.2.3", false, std::nullopt},
        {"1,234.5,", false, std::nullopt},
        {"1.234,56", true, 1234.56},
        {"12,5", true, 12.5},
        {"(1,234)", false, -1234},
        {"-$5", false, -5, true},
        {"$-5", false, -5, true},
        {"-5 \u20AC", false, -5, true},
        {"5$", false, 5, true},
        {"USD 100", false, 100, true},
        {"100 eur", false, 100, true},
        {"Rs. 250", false, 250, true},
        {"\u20B9 1,00,000", false, 100000, true},
        {"$", false, std::nullopt},
        {"12%", false, 12, false, true},
        {"12 %", false, 12, false, true},
        {"(12%)", false, -12, false, true},
        {"%12", false, std::nullopt},
        {"(-5)", false, 5},
        {"1e5", false, 100000},
        {"1E5", false, 100000},
        {"1e-5", false, 0.00001},
        {".5", false, 0.5},
        {"1-5", false, std::nullopt},
        {"1e999", false, std::nullopt},
        {"0x10", false, std::nullopt},
        {"", false, std::nullopt},
        {"  ", false, std::nullopt},
        {"()", false, std::nullopt},
        {".", false, std::nullopt},
        {"1e", false, std::nullopt},
        {"abc", false, std::nullopt},
        {"+7", false, 7},
    };
    for (const auto& c : cases) {
        auto parsed = parse_number_text(c.text, c.decimal_comma);
        // Must come before the values are compared: once both sides agree on presence, the line
        // below can skip refusals and c.value can be dereferenced.
        ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_DOUBLE_EQ(parsed->value, *c.value) << c.text;
        EXPECT_EQ(parsed->money, c.money) << c.text;
        EXPECT_EQ(parsed->percent, c.percent) << c.text;
    }
}

TEST(NumberText, YesAndNo) {
    // "1" and "0" stay undecided rather than becoming true and false, so a column of such digits
    // isn't taken for yes/no answers.
    const std::pair<std::string_view, std::optional<bool>> cases[] = {
        {"Yes", true},          {"TRUE", true}, {"y", true},         {"t", true},         {" No ", false},
        {"f", false},           {"n", false},   {"1", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt},
        {"yess", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_bool_text(text), expected) << text;
}

TEST(NumberText, TotalsRows) {
    struct Case {
        std::vector<std::string_view> texts;  // "#" is a number cell, "" an empty one
        bool totals;
    };
    // Blank cells are passed over, even ones holding spaces, and the first cell left decides: "#"
    // before "total" gives false. The word must be whole, hence "Totality" fails.
    const Case cases[] = {
        {{"", "  ", "Grand Total:", "5"}, true},
        {{"TOTAL 2024"}, true},
        {{"Sum of sales", "#"}, true},
        {{"total"}, true},
        {{"Totality"}, false},
        {{"#", "total"}, false},
        {{"", ""}, false},
        {{"subtotal:"}, true},
    };
    for (const auto& c : cases) {
        Sheet sheet;
        std::vector<CellValue> row;
        for (auto t : c.texts)
            row.push_back(t == "#"    ? CellValue::of_number(1)
                          : t.empty() ? CellValue::empty()
                                      : sheet.text_cell(t));
        EXPECT_EQ(is_totals_row(sheet, row), c.totals) << (c.texts.empty() ? "" : c.texts[0]);
    }
}

TEST(NumberText, LabelsBecomeIdentifiers) {
    // A run of other characters becomes one underscore and is dropped at the ends. SQLite reserves
    // names that begin with "sqlite_", so "sqlite_master" gets a prefix while plain "sqlite"
    // stays.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Order ID", "order_id"},
        {"  Prix (\u20AC)  ", "prix"},
        {"2024 Sales", "c_2024_sales"},
        {"x_data", "t_x_data"},
        {"sqlite_master", "t_sqlite_master"},
        {"Select", "select_"},
        {"___", "field"},
        {"\u20AC\u20AC", "field"},
        {"Stra\u00DFe", "stra_e"},
        {"", "field"},
        {"sqlite", "sqlite"},
        {"Rows", "rows_"},
        {"always", "always"},
        {"a--b", "a_b"},
    };
    for (const auto& [label, expected] : cases)
        EXPECT_EQ(sql_identifier(label), expected) << label;
}

}  // namespace
}  // namespace velmoran::data::cells
