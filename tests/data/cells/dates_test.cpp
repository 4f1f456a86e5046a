/*
 * Checks with tables of inputs and expected strings how written dates, spreadsheet serial numbers,
 * month names and year digits become year-first dates. Refused inputs stand beside accepted ones:
 * the loops turn a missing result into an empty string or 0, so one comparison serves both. The
 * functions are called directly and the cases share no state, so their order does not matter.
 */
#include "data/cells/dates.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velmoran::data::cells {
namespace {

// day_first settles only dates that read both ways: 05/03/2024 is 5 March with it and 3 May
// without, while 13/05/2024 is 13 May even without it, as there is no month 13.
struct DateCase {
    std::string_view text;
    bool day_first;
    std::string_view expected;  // "" for nothing
};

// Midnight is dropped from the result, and an offset is cut without shifting the hour:
// 14:30:00.250+01:00 stays 14:30:00.
TEST(DateText, ReadsTheShapesPeopleWrite) {
    const DateCase cases[] = {
        {"2024-03-05", true, "2024-03-05"},
        {"2024-03-05T14:30:00Z", true, "2024-03-05 14:30:00"},
        {"2024-03-05T14:30:00.250+01:00", true, "2024-03-05 14:30:00"},
        {"2024-03-05T14:30", true, "2024-03-05 14:30:00"},
        {"05/03/2024", true, "2024-03-05"},
        {"05/03/2024", false, "2024-05-03"},
        {"13/05/2024", false, "2024-05-13"},
        {"31/02/2024", true, ""},
        {"31/02/2024", false, ""},
        {"5 Mar 2024", true, "2024-03-05"},
        {"5-Mar-24", true, "2024-03-05"},
        {"March 5, 2024", true, "2024-03-05"},
        {"Sept. 2024", true, "2024-09-01"},
        {"Mar-24", true, "2024-03-01"},
        {"2024/3", true, "2024-03-01"},
        {"1/2/24 3:45 PM", false, "2024-01-02 15:45:00"},
        {"1/2/24 12:00 AM", false, "2024-01-02"},
        {"2024-01-15 00:00:00", true, "2024-01-15"},
        {"1/2/69", false, "2069-01-02"},
        {"1/2/70", false, "1970-01-02"},
        {"10:30:00", true, ""},
        {"12:30", true, ""},
        {"12 March 2024 10:30", true, ""},
        {"1/1/1899", true, ""},
        {"1/1/2201", true, ""},
        {"20240305T1430", true, ""},
        {"  2024-03-05  ", true, "2024-03-05"},
        {"29/02/2023", true, ""},
        {"29/02/2024", true, "2024-02-29"},
        {"29/02/1900", true, ""},
        {"2024-03-05 a long sentence that goes on and on and on", true, ""},
        // A negative offset is cut like a positive one: the seconds stay and the date is found.
        {"2024-03-05T14:30:45-05:00", true, "2024-03-05 14:30:45"},
        {"2024-03-05T14:30-05:00", true, "2024-03-05 14:30:00"},
        {"2024-03-05T25:00", true, ""},
        {"99999999999999999999/1/2024", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_date_text(c.text, c.day_first).value_or(""), c.expected)
            << c.text << " day_first=" << c.day_first;
}

// Serial 60 is 28 February 1900 and 61 is 1 March, so no 29 February is counted in that year. The
// fraction is the time of day: 0.0000116 of 86400 seconds is about 1.002, giving 00:00:01.
TEST(DateText, SerialNumbersCountFrom1899) {
    const std::pair<double, std::string_view> cases[] = {
        {1, "1899-12-31"},
        {2, "1900-01-01"},
        {60, "1900-02-28"},
        {61, "1900-03-01"},
        {45292, "2024-01-01"},
        {2958465, "9999-12-31"},
        {45292.5, "2024-01-01 12:00:00"},
        {45292.99999999, "2024-01-01"},
        {0.5, ""},
        {2958466, ""},
        {-3, ""},
        {45292.0000116, "2024-01-01 00:00:01"},
        {45292 + 1462, "2028-01-02"},
    };
    for (const auto& [serial, expected] : cases)
        EXPECT_EQ(serial_date_text(serial).value_or(""), expected) << serial;
    // NaN compares false with both ends of a range, so a check for too small or too large would
    // let it pass.
    EXPECT_FALSE(serial_date_text(std::numeric_limits<double>::quiet_NaN()));
    // A 1904 workbook's first day, moved onto the 1900 count.
    EXPECT_EQ(serial_date_text(0 + kDate1904Offset).value_or(""), "1904-01-01");
}

// A month may be cut to a prefix, but not below three letters: janu is 1, ju is refused. Letters
// past the full name, as in mayo, refuse it too.
TEST(DateText, MonthNamesAndYears) {
    const std::pair<std::string_view, std::uint32_t> months[] = {
        {"JANUARY", 1}, {"Jan.", 1}, {"janu", 1}, {"september", 9}, {"septem", 9}, {"Sept", 9},
        {"dec", 12},    {"ju", 0},   {"mayo", 0}, {"januaryx", 0},  {"xyz", 0},    {"", 0},
    };
    for (const auto& [text, expected] : months)
        EXPECT_EQ(month_number(text).value_or(0), expected) << text;
    const std::pair<std::string_view, std::int32_t> years[] = {
        {"69", 2069}, {"70", 1970}, {"00", 2000}, {"2024", 2024}, {"202", 0}, {"20245", 0}, {"", 0}};
    for (const auto& [text, expected] : years)
        EXPECT_EQ(year_number(text).value_or(0), expected) << text;
    EXPECT_EQ(date_text(2024, 2, 29).value_or(""), "2024-02-29");
    EXPECT_FALSE(date_text(2100, 2, 29));
    EXPECT_EQ(date_text(2000, 2, 29).value_or(""), "2000-02-29");
    // A real day, but too early here, although serial 1 does give 1899-12-31.
    EXPECT_FALSE(date_text(1899, 12, 31));
    EXPECT_FALSE(date_text(2024, 13, 1));
    EXPECT_FALSE(date_text(2024, 4, 31));
}

}  // namespace
}  // namespace velmoran::data::cells
