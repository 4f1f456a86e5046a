/*
 * Guesses what a spreadsheet column holds and turns its cells into values for SQLite.
 * sheet_preview drops blank cells, then tries truth values, dates, codes with leading zeros and
 * numbers in that order, and falls back to text. The guess it returns also carries the day order
 * and decimal separator settled by the votes. sheet_rows needs that same guess, because it reads a
 * cell's text with those two settings; a cell that does not fit gives nothing, while a blank one
 * gives NULL.
 */
#include "data/cells/kinds.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/white_space.h"
#include "data/cells/ascii.h"
#include "data/cells/dates.h"

namespace velmoran::data::cells {

namespace {

using Kind = CellValue::Kind;

// Indexed by the numeric value of ColumnKind, so the order here must follow that enum;
// kind_from_name turns an index back into a kind.
constexpr std::array<std::string_view, 8> kKindNames = {"integer", "number",   "money", "percent",
                                                        "date",    "datetime", "bool",  "text"};

// The votes on day order and decimal separator look at this many texts: enough to settle any real
// column, and a bound on the work for a sheet of millions of rows.
constexpr std::size_t kVoteSample = 5000;
// Below this magnitude a whole number is stored as INTEGER: every such value is exact in a double.
constexpr double kIntegerBound = 9e15;
// Below this magnitude a whole number is written without decimals.
constexpr double kWholeTextBound = 1e15;
// Share of the non-blank cells that must fit a kind. The count is rounded up, so 20 cells need 19
// and tolerate one misfit, while 19 cells need all 19.
constexpr double kQuorum = 0.95;

// A whole number written as plain digits (a sign allowed), read exactly: ids and codes of 16 to 19 digits
// are past what a double holds, and going through one would change them.
std::optional<std::int64_t> exact_integer(std::string_view text) {
    text = white_space::trim(text);
    // from_chars does not accept a leading plus, so it is dropped here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::size_t digits_from = !text.empty() && text.front() == '-' ? 1 : 0;
    if (text.size() == digits_from) return std::nullopt;
    // from_chars would stop quietly at a foreign character; 1,234 is turned away here and left to
    // parse_number_text.
    for (std::size_t i = digits_from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Past the range of int64 there is no exact value to give, and sheet_rows falls back to a
    // double.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Text made of white space counts as empty, so it neither weighs on the quorum nor counts as
// unreadable.
bool is_blank(const Sheet& sheet, const CellValue& cell) {
    return cell.kind == Kind::Empty ||
           (cell.kind == Kind::Text && white_space::trim(sheet.text(cell)).empty());
}

ColumnGuess plain_guess(ColumnKind kind, std::uint64_t unreadable) {
    return {unreadable, kind, true, false};
}

// Splits a text at / - and . and lets a number above 12 decide: 25/3/2024 votes for day first,
// 3/25/2024 for month first, 5/3/2024 for neither. A tie, no votes included, gives day first.
bool votes_day_first(const std::vector<std::string_view>& texts) {
    std::size_t day_votes = 0, month_votes = 0;
    for (std::size_t i = 0; i < texts.size() && i < kVoteSample; ++i) {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        std::string_view text = texts[i];
        for (std::size_t j = 0; j <= text.size(); ++j)
            if (j == text.size() || text[j] == '/' || text[j] == '-' || text[j] == '.') {
                pieces.push_back(text.substr(start, j - start));
                start = j + 1;
            }
        // A first piece longer than two characters, as in 2024-03-05, tells nothing about day
        // order.
        if (pieces.size() < 3 || pieces[0].size() > 2) continue;
        const auto a = ascii::unsigned_number(white_space::trim(pieces[0])).value_or(0);
        const auto b = ascii::unsigned_number(white_space::trim(pieces[1])).value_or(0);
        if (a >= 13 && b <= 12)
            ++day_votes;
        else if (a <= 12 && b >= 13)
            ++month_votes;
    }
    return !(month_votes > day_votes);
}

// The separator nearest the end decides when both occur: 1.234,56 votes comma, 1,234.56 votes
// point. A tie gives point.
bool votes_decimal_comma(const std::vector<std::string_view>& texts) {
    std::size_t comma_votes = 0, point_votes = 0;
    for (std::size_t i = 0; i < texts.size() && i < kVoteSample; ++i) {
        std::string reduced;
        for (char c : texts[i])
            if (ascii::is_digit(c) || c == ',' || c == '.') reduced += c;
        const auto comma = reduced.rfind(',');
        const auto point = reduced.rfind('.');
        const bool has_comma = comma != std::string::npos;
        const bool has_point = point != std::string::npos;
        if (has_comma && has_point) {
            (point > comma ? point_votes : comma_votes) += 1;
        } else if (has_point) {
            // 1.234.567 is grouping and casts no vote, but a lone point counts as decimal even
            // before three digits, as in 1.234.
            const bool grouped = reduced.size() - point - 1 == 3 && reduced.find('.') != point;
            if (!grouped) ++point_votes;
        } else if (has_comma) {
            // 1,234 may be grouping and is left out; 12,5 votes comma.
            if (reduced.size() - comma - 1 != 3) ++comma_votes;
        }
    }
    return comma_votes > point_votes;
}

bool is_leading_zero_code(std::string_view text) {
    return text.size() > 1 && text.front() == '0' && ascii::all_digits(text);
}

// Infinity and NaN count as having no fraction, so callers that cast to an integer check the
// magnitude first.
bool has_fraction(double value) {
    return std::isfinite(value) && value != std::trunc(value);
}

}  // namespace

std::string_view kind_name(ColumnKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ColumnKind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<ColumnKind>(i);
    return std::nullopt;
}

ColumnGuess sheet_preview(const Sheet& sheet, std::span<const CellValue* const> column, DayFirst choice) {
    std::vector<const CellValue*> cells;
    std::vector<std::string_view> texts;
    for (const CellValue* cell : column) {
        if (!cell || is_blank(sheet, *cell)) continue;
        cells.push_back(cell);
        if (cell->kind == Kind::Text) texts.push_back(white_space::trim(sheet.text(*cell)));
    }
    const std::uint64_t n = cells.size();
    if (n == 0) return plain_guess(ColumnKind::Text, 0);
    const auto threshold = static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * kQuorum));

    // Cells holding the numbers 0 and 1 are not counted as truth values, so a column of them goes
    // on to become Integer.
    std::uint64_t bools = 0;
    for (const CellValue* cell : cells)
        if (cell->kind == Kind::Bool || (cell->kind == Kind::Text && parse_bool_text(sheet.text(*cell))))
            ++bools;
    if (bools > 0 && bools >= threshold) return plain_guess(ColumnKind::Bool, n - bools);

    // Settled before any date is parsed, since 5/3/2024 reads as a different day under each
    // setting.
    const bool day_first = choice == DayFirst::Detect ? votes_day_first(texts) : choice == DayFirst::On;
    std::uint64_t dates = 0;
    bool timed = false;
    for (const CellValue* cell : cells) {
        if (cell->kind == Kind::Date) {
            ++dates;
            // YYYY-MM-DD is ten characters, so a longer text has a time; one such cell makes the
            // whole column Datetime.
            timed = timed || sheet.text(*cell).size() > 10;
        } else if (cell->kind == Kind::Text) {
            if (auto date = parse_date_text(sheet.text(*cell), day_first)) {
                ++dates;
                timed = timed || date->size() > 10;
            }
        }
    }
    if (dates >= threshold)
        return {n - dates, timed ? ColumnKind::Datetime : ColumnKind::Date, day_first, false};

    std::uint64_t codes = 0;
    for (std::string_view text : texts)
        if (is_leading_zero_code(text)) ++codes;
    // One code in ten cells keeps the column as text, since storing 007 as a number would lose its
    // zeros. With 20 cells, 2 codes suffice.
    if (10 * codes >= n) return plain_guess(ColumnKind::Text, 0);

    const bool decimal_comma = votes_decimal_comma(texts);
    std::uint64_t numeric = 0, money = 0, percent = 0;
    bool fraction = false;
    for (const CellValue* cell : cells) {
        if (cell->kind == Kind::Number) {
            ++numeric;
            fraction = fraction || has_fraction(cell->number);
        } else if (cell->kind == Kind::Text) {
            if (auto parsed = parse_number_text(sheet.text(*cell), decimal_comma)) {
                ++numeric;
                money += parsed->money;
                percent += parsed->percent;
                fraction = fraction || has_fraction(parsed->value);
            }
        }
    }
    if (numeric < threshold) return plain_guess(ColumnKind::Text, 0);
    // Cells stored as numbers carry no money or percent mark, so half of the numeric cells
    // suffice: 5 marked out of 10 make Money. Money is tested before Percent, and a single
    // fraction turns Integer into Number.
    ColumnKind kind = 2 * money >= numeric     ? ColumnKind::Money
                      : 2 * percent >= numeric ? ColumnKind::Percent
                      : fraction               ? ColumnKind::Number
                                               : ColumnKind::Integer;
    return {n - numeric, kind, true, decimal_comma};
}

std::optional<TypedValue> sheet_rows(const Sheet& sheet, const CellValue& cell, const ColumnGuess& column) {
    if (is_blank(sheet, cell)) return SqlNull{};
    const std::string_view text = sheet.text(cell);
    switch (column.kind) {
        case ColumnKind::Integer:
        case ColumnKind::Number:
        case ColumnKind::Money:
        case ColumnKind::Percent: {
            // Tried before the double route so that a long id keeps its last digits.
            if (column.kind == ColumnKind::Integer && cell.kind == Kind::Text)
                if (auto exact = exact_integer(text)) return TypedValue(*exact);
            double value;
            if (cell.kind == Kind::Number) {
                value = cell.number;
            } else if (cell.kind == Kind::Text) {
                auto parsed = parse_number_text(text, column.decimal_comma);
                if (!parsed) return std::nullopt;
                value = parsed->value;
            } else {
                return std::nullopt;
            }
            // The bound also keeps NaN and infinity away from the cast; values that fail the test
            // are stored as REAL.
            if (column.kind == ColumnKind::Integer && std::fabs(value) < kIntegerBound &&
                !has_fraction(value))
                return TypedValue(static_cast<std::int64_t>(value));
            return TypedValue(value);
        }
        case ColumnKind::Date:
        case ColumnKind::Datetime: {
            std::string date;
            if (cell.kind == Kind::Date) {
                date = std::string(text);
            } else if (cell.kind == Kind::Text) {
                auto parsed = parse_date_text(text, column.day_first);
                if (!parsed) return std::nullopt;
                date = std::move(*parsed);
            } else {
                return std::nullopt;
            }
            // A Date column keeps the first ten characters, so 2024-03-05 14:30:00 becomes
            // 2024-03-05; min stops resize from padding a shorter text.
            if (column.kind == ColumnKind::Date) date.resize(std::min<std::size_t>(date.size(), 10));
            return TypedValue(std::move(date));
        }
        case ColumnKind::Bool:
            // TypedValue has no bool, so truth values are stored as 1 or 0.
            if (cell.kind == Kind::Bool) return TypedValue(std::int64_t{cell.boolean});
            if (cell.kind == Kind::Text)
                if (auto value = parse_bool_text(text)) return TypedValue(std::int64_t{*value});
            return std::nullopt;
        case ColumnKind::Text:
            return TypedValue(cell_text(sheet, cell));
    }
    return std::nullopt;
}

std::string cell_text(const Sheet& sheet, const CellValue& cell) {
    switch (cell.kind) {
        case Kind::Empty:
            return {};
        case Kind::Text:
            return std::string(white_space::trim(sheet.text(cell)));
        case Kind::Date:
            return std::string(sheet.text(cell));
        case Kind::Bool:
            return cell.boolean ? "TRUE" : "FALSE";
        case Kind::Number: {
            const double x = cell.number;
            if (std::fabs(x) < kWholeTextBound && !has_fraction(x))
                return fmt::format("{}", static_cast<std::int64_t>(x));
            // Ten fixed decimals, then trailing zeros and a bare point go: 0.25 passes through
            // 0.2500000000, and 1e15 ends as 1000000000000000.
            std::string text = fmt::format("{:.10f}", x);
            if (text.find('.') != std::string::npos) {
                text.erase(text.find_last_not_of('0') + 1);
                if (text.back() == '.') text.pop_back();
            }
            return text;
        }
    }
    return {};
}

}  // namespace velmoran::data::cells
