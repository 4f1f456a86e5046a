// dates.h: dates and times as spreadsheets hold them (serial day numbers, ISO texts, free text such as
// 5/3/2024 or March 5, 2024) turned into one normalised text, YYYY-MM-DD or YYYY-MM-DD HH:MM:SS, so a
// date column can be stored and compared as text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::data::cells {

// The Gregorian date as YYYY-MM-DD when it lies within 1900 to 2200 and the day exists.
std::optional<std::string> date_text(std::int32_t year, std::uint32_t month, std::uint32_t day);

// A two-digit year (70-99 in the 1900s, 00-69 in the 2000s) or a four-digit one.
std::optional<std::int32_t> year_number(std::string_view digits);

// An English month name, its three-letter form or a longer beginning of it, in any case ("Sept." too).
std::optional<std::uint32_t> month_number(std::string_view text);

// A serial day number counted from 30 December 1899, with its time of day when it has one.
std::optional<std::string> serial_date_text(double serial);

// Days between the 1900 and the 1904 date systems: a 1904 workbook's serial plus this is a 1900 serial.
inline constexpr double kDate1904Offset = 1462;

// A date written as text; `day_first` reads 5/3/2024 as 5 March, otherwise as May 3. An offset from
// UTC is dropped, not applied.
std::optional<std::string> parse_date_text(std::string_view text, bool day_first);

}  // namespace velmoran::data::cells
