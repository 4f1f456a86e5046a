/*
 * Reads cell contents as dates: parse_date_text takes a text and serial_date_text a spreadsheet
 * serial number, and both answer with YYYY-MM-DD, followed by HH:MM:SS when there is a time to
 * show. A text is first parted into date and time, which go to read_date and read_time. date_text
 * has the last word on each date read from text, so read_date may hand it numbers that are out of
 * range.
 */
#include "data/cells/dates.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <vector>

#include "base/white_space.h"
#include "data/cells/ascii.h"

namespace velmoran::data::cells {

namespace {

// Text dates outside this span are far more often codes or amounts than dates.
constexpr std::int32_t kFirstYear = 1900;
// Both ends belong to the span. date_text applies it to texts; serial_date_text does not, so a
// serial may give 1899 or 9999.
constexpr std::int32_t kLastYear = 2200;
// A date text longer than this is a sentence, not a date.
constexpr std::size_t kMinDateText = 6;
constexpr std::size_t kMaxDateText = 40;
// 9999-12-31 is the last day a spreadsheet program shows.
constexpr double kSerialEnd = 2958466;
constexpr std::int64_t kSecondsPerDay = 86400;

// The position gives the month number. The first three letters differ for all twelve, so
// month_number can stop at its first match.
constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};

bool is_leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table; date_text checks it before calling.
std::uint32_t month_length(std::int64_t year, std::uint32_t month) {
    static constexpr std::uint32_t kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kLength[month - 1];
}

// The civil date of a day count from 1970-01-01 (Howard Hinnant's algorithm: exact over any range).
void civil_from_days(std::int64_t z, std::int64_t& y, std::uint32_t& m, std::uint32_t& d) {
    // Moves day 0 to 1 March of year 0, so that a leap day ends its year. For 2024-01-01, day
    // 19723, z becomes 739191: era 5, doe 8706, yoe 23, doy 306 and mp 10. That gives day 1 and
    // month 1, and the year is 2000 + 23 + 1, as January still counts to the year before.
    z += 719468;
    // Division truncates towards zero, so a negative z is shifted first to round down: -1 belongs
    // to era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Days from 1970-01-01 back to 1899-12-30, the serial numbers' day 0.
constexpr std::int64_t kSerialEpoch = -25569;

bool ends_with_lower(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return ascii::lower(text.substr(text.size() - suffix.size())) == suffix;
}

// Drops letters of any script and plain spaces from the end ("3:45 PM" -> "3:45").
std::string_view drop_trailing_letters(std::string_view text) {
    auto end = static_cast<std::int32_t>(text.size());
    while (end > 0) {
        std::int32_t i = end;
        UChar32 c;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, i, c);
        if (c == ' ' || (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)))
            end = i;
        else
            break;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators, bool keep_empty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Runs one past the end so that the last piece is closed like the others. Without keep_empty,
    // "Jan. 5, 2024" gives three pieces, although ". " and ", " are two separators each.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            if (keep_empty || i > start) pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::optional<std::uint64_t> number_before_point(std::string_view piece) {
    return ascii::unsigned_number(piece.substr(0, piece.find('.')));
}

// HH:MM:SS of a time of day, or nothing when it does not read as one.
std::optional<std::string> read_time(std::string_view part) {
    part = white_space::trim(part);
    while (!part.empty() && part.back() == 'Z')
        part.remove_suffix(1);
    // An offset is cut off, not applied: "10:30+02:00" stays 10:30.
    part = part.substr(0, part.find('+'));
    // A negative offset is cut too; the first character is the hour's own.
    if (auto minus = part.find('-', 1); minus != std::string_view::npos) part = part.substr(0, minus);
    part = white_space::trim(part);
    // Both marks are noted here because drop_trailing_letters takes them away.
    const bool afternoon = ends_with_lower(part, "pm");
    const bool morning = ends_with_lower(part, "am");
    part = drop_trailing_letters(part);
    auto pieces = split_any(part, ":", true);
    if (pieces.size() < 2) return std::nullopt;
    auto hour = number_before_point(pieces[0]);
    auto minute = number_before_point(pieces[1]);
    if (!hour || !minute) return std::nullopt;
    std::uint64_t second = 0;
    if (pieces.size() > 2)
        if (auto s = number_before_point(pieces[2])) second = *s;
    // 12 PM stays 12 and 12 AM becomes 0. An hour already past 12 is left alone, so "15:45 PM"
    // gives 15:45:00.
    if (afternoon && *hour < 12) *hour += 12;
    if (morning && *hour == 12) *hour = 0;
    if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
    return fmt::format("{:02}:{:02}:{:02}", *hour, *minute, second);
}

std::int32_t clamp_year(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(value);
}

// A plain cast could wrap a huge number into a valid day, as 4294967297 into 1. Held at the type's
// maximum, it is refused by date_text.
std::uint32_t clamp_u32(std::uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

bool digits_of_length(std::string_view piece, std::size_t low, std::size_t high) {
    return ascii::all_digits(piece) && piece.size() >= low && piece.size() <= high;
}

// Digits beyond 64 bits become the largest value, which stays out of range through the clamps.
std::uint64_t digits_value(std::string_view piece) {
    return ascii::unsigned_number(piece).value_or(UINT64_MAX);
}

std::optional<std::string> read_date(std::string_view part, bool day_first) {
    part = white_space::trim(part);
    while (!part.empty() && part.back() == ',')
        part.remove_suffix(1);
    auto p = split_any(part, "-/. ,", false);
    // Two pieces give a month, dated to its first day: "2024-03" and "Mar 24" both give
    // 2024-03-01.
    if (p.size() == 2) {
        if (digits_of_length(p[0], 4, 4) && digits_of_length(p[1], 1, 2))
            return date_text(clamp_year(digits_value(p[0])), clamp_u32(digits_value(p[1])), 1);
        if (!digits_of_length(p[1], 2, 2) && !digits_of_length(p[1], 4, 4)) return std::nullopt;
        auto year = year_number(p[1]);
        auto month = month_number(p[0]);
        if (!year || !month) return std::nullopt;
        return date_text(*year, *month, 1);
    }
    if (p.size() != 3) return std::nullopt;
    // A four-digit first piece settles the order as year, month, day, whatever day_first says.
    if (digits_of_length(p[0], 4, 4) && ascii::all_digits(p[1]) && ascii::all_digits(p[2]))
        return date_text(clamp_year(digits_value(p[0])), clamp_u32(digits_value(p[1])),
                         clamp_u32(digits_value(p[2])));
    if (digits_of_length(p[0], 1, 2) && digits_of_length(p[1], 1, 2) && ascii::all_digits(p[2])) {
        auto year = year_number(p[2]);
        if (!year) return std::nullopt;
        auto a = clamp_u32(digits_value(p[0]));
        auto b = clamp_u32(digits_value(p[1]));
        // day_first is a preference: "03/04/2024" gives 2024-04-03 with it and 2024-03-04 without.
        // When the preferred order is no date the other is tried, so "25/12/2024" gives 2024-12-25
        // either way.
        auto first = day_first ? date_text(*year, b, a) : date_text(*year, a, b);
        if (first) return first;
        return day_first ? date_text(*year, a, b) : date_text(*year, b, a);
    }
    if (digits_of_length(p[0], 1, 2) && ascii::all_digits(p[2]))
        if (auto month = month_number(p[1])) {
            auto year = year_number(p[2]);
            if (!year) return std::nullopt;
            return date_text(*year, *month, clamp_u32(digits_value(p[0])));
        }
    if (digits_of_length(p[1], 1, 2) && ascii::all_digits(p[2]))
        if (auto month = month_number(p[0])) {
            auto year = year_number(p[2]);
            if (!year) return std::nullopt;
            return date_text(*year, *month, clamp_u32(digits_value(p[1])));
        }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> date_text(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    if (year < kFirstYear || year > kLastYear || month < 1 || month > 12) return std::nullopt;
    if (day < 1 || day > month_length(year, month)) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<std::int32_t> year_number(std::string_view digits) {
    if (!ascii::all_digits(digits)) return std::nullopt;
    // The remainder fits the cast for digits of any length and leaves two- and four-digit numbers
    // whole.
    auto value = static_cast<std::int32_t>(digits_value(digits) % 100000);
    // "69" gives 2069 and "70" gives 1970.
    if (digits.size() == 2) return value >= 70 ? 1900 + value : 2000 + value;
    if (digits.size() == 4) return value;
    return std::nullopt;
}

std::optional<std::uint32_t> month_number(std::string_view text) {
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    std::string name = ascii::lower(text);
    // Two letters can't decide: "ma" begins both march and may.
    if (name.size() <= 2) return std::nullopt;
    if (name == "sept") name = "sep";
    for (std::uint32_t i = 0; i < kMonths.size(); ++i) {
        std::string_view full = kMonths[i];
        // A longer name may stop anywhere within the full one: "octob" gives 10, "octobre"
        // nothing.
        if (name.size() == 3 ? name == full.substr(0, 3)
                             : name.size() <= full.size() && full.starts_with(name))
            return i + 1;
    }
    return std::nullopt;
}

std::optional<std::string> serial_date_text(double serial) {
    // Written as a negation so that NaN, which fails both comparisons, is refused before the casts
    // below.
    if (!(serial >= 1 && serial < kSerialEnd)) return std::nullopt;
    const double days = std::floor(serial);
    // 45292.75 is day 45292 and 64800 seconds, so the text is "2024-01-01 18:00:00".
    const auto seconds = static_cast<std::int64_t>(std::round((serial - days) * kSecondsPerDay));
    std::int64_t y;
    std::uint32_t m, d;
    civil_from_days(static_cast<std::int64_t>(days) + kSerialEpoch, y, m, d);
    std::string text = fmt::format("{:04}-{:02}-{:02}", y, m, d);
    if (seconds >= 1 && seconds < kSecondsPerDay)
        text += fmt::format(" {:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::optional<std::string> parse_date_text(std::string_view text, bool day_first) {
    const std::string_view whole = white_space::trim(text);
    if (whole.size() < kMinDateText || whole.size() > kMaxDateText) return std::nullopt;
    std::string_view date_part = whole;
    std::optional<std::string_view> time_part;
    const std::size_t t = whole.find('T');
    // Eight characters are the length of a date such as "2024-1-5". The test for digits and dashes
    // keeps the T of a word from being taken for the mark before a time.
    bool iso = t != std::string_view::npos && t >= 8;
    for (std::size_t i = 0; iso && i < t; ++i)
        iso = ascii::is_digit(whole[i]) || whole[i] == '-';
    if (iso) {
        time_part = whole.substr(t + 1);
        date_part = whole.substr(0, t);
    } else if (auto space = whole.find(' '); space != std::string_view::npos) {
        std::string_view rest = whole.substr(space + 1);
        // Without a colon after it, the space belongs to the date itself, as in "5 Jan 2024".
        if (white_space::trim(rest).find(':') != std::string_view::npos) {
            time_part = rest;
            date_part = whole.substr(0, space);
        }
    }
    std::optional<std::string> time;
    if (time_part) {
        time = read_time(*time_part);
        // With the whole text put back, the piece holding the unread time makes read_date fail:
        // "2024-01-05 25:00" gives nothing, not a date stripped of its time.
        if (!time) date_part = whole;
    }
    auto date = read_date(date_part, day_first);
    if (!date) return std::nullopt;
    if (!time || *time == "00:00:00") return date;
    return *date + " " + *time;
}

}  // namespace velmoran::data::cells
