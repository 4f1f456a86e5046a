/*
 * Reads the texts of spreadsheet cells as numbers and truth values, recognises totals rows and
 * turns column labels into SQL names. For a number, parse_number_text trims and lowers the text,
 * then peels off parentheses, percent sign, currency marker and sign in a fixed order;
 * plain_number rewrites the rest with a decimal point and without separators, and read_plain
 * converts it. A failure at any of these steps gives no value, so a caller can count the cell as
 * unreadable. Nothing here keeps state between calls.
 */
#include "data/cells/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/white_space.h"
#include "data/cells/ascii.h"

namespace velmoran::data::cells {

namespace {

// Tried in this order, each first at the start of the text and then at its end; "rs." before "rs" so
// that the point of the longer form is not left behind.
constexpr std::array<std::string_view, 13> kCurrencyMarkers = {
    "\u20B9", "$", "\u20AC", "\u00A3", "\u00A5", "rs.", "rs", "inr", "usd", "eur", "gbp", "aed", "sgd"};

// Lower case, as is_totals_row lowers the cell first. Both total and totals are needed, because a
// word must be followed by the end, a colon or a space: the s of totals would rule out a match on
// total.
constexpr std::array<std::string_view, 6> kTotalsWords = {"total",    "grand total", "sub total",
                                                          "subtotal", "sum",         "totals"};

// SQLite's keywords, but for the three newer ones (always, generated, materialized) that it accepts as
// names anyway.
constexpr std::array<std::string_view, 144> kReservedWords = {"abort",
                                                              "action",
                                                              "add",
                                                              "after",
                                                              "all",
                                                              "alter",
                                                              "analyze",
                                                              "and",
                                                              "as",
                                                              "asc",
                                                              "attach",
                                                              "autoincrement",
                                                              "before",
                                                              "begin",
                                                              "between",
                                                              "by",
                                                              "cascade",
                                                              "case",
                                                              "cast",
                                                              "check",
                                                              "collate",
                                                              "column",
                                                              "commit",
                                                              "conflict",
                                                              "constraint",
                                                              "create",
                                                              "cross",
                                                              "current",
                                                              "current_date",
                                                              "current_time",
                                                              "current_timestamp",
                                                              "database",
                                                              "default",
                                                              "deferrable",
                                                              "deferred",
                                                              "delete",
                                                              "desc",
                                                              "detach",
                                                              "distinct",
                                                              "do",
                                                              "drop",
                                                              "each",
                                                              "else",
                                                              "end",
                                                              "escape",
                                                              "except",
                                                              "exclude",
                                                              "exclusive",
                                                              "exists",
                                                              "explain",
                                                              "fail",
                                                              "filter",
                                                              "first",
                                                              "following",
                                                              "for",
                                                              "foreign",
                                                              "from",
                                                              "full",
                                                              "glob",
                                                              "group",
                                                              "groups",
                                                              "having",
                                                              "if",
                                                              "ignore",
                                                              "immediate",
                                                              "in",
                                                              "index",
                                                              "indexed",
                                                              "initially",
                                                              "inner",
                                                              "insert",
                                                              "instead",
                                                              "intersect",
                                                              "into",
                                                              "is",
                                                              "isnull",
                                                              "join",
                                                              "key",
                                                              "last",
                                                              "left",
                                                              "like",
                                                              "limit",
                                                              "match",
                                                              "natural",
                                                              "no",
                                                              "not",
                                                              "nothing",
                                                              "notnull",
                                                              "null",
                                                              "nulls",
                                                              "of",
                                                              "offset",
                                                              "on",
                                                              "or",
                                                              "order",
                                                              "others",
                                                              "outer",
                                                              "over",
                                                              "partition",
                                                              "plan",
                                                              "pragma",
                                                              "preceding",
                                                              "primary",
                                                              "query",
                                                              "raise",
                                                              "range",
                                                              "recursive",
                                                              "references",
                                                              "regexp",
                                                              "reindex",
                                                              "release",
                                                              "rename",
                                                              "replace",
                                                              "restrict",
                                                              "returning",
                                                              "right",
                                                              "rollback",
                                                              "row",
                                                              "rows",
                                                              "savepoint",
                                                              "select",
                                                              "set",
                                                              "table",
                                                              "temp",
                                                              "temporary",
                                                              "then",
                                                              "ties",
                                                              "to",
                                                              "transaction",
                                                              "trigger",
                                                              "unbounded",
                                                              "union",
                                                              "unique",
                                                              "update",
                                                              "using",
                                                              "vacuum",
                                                              "values",
                                                              "view",
                                                              "virtual",
                                                              "when",
                                                              "where",
                                                              "window",
                                                              "with",
                                                              "without"};

// Two bytes in UTF-8, which is why plain_number compares it as a string and steps over the second
// byte itself.
constexpr std::string_view kNoBreakSpace = "\u00A0";

// Removes the first marker found at the start (or, with `at_end`, also at the end).
bool strip_currency(std::string_view& text, bool at_end) {
    // The markers are lower case, so the text must be lowered beforehand. One marker goes per call
    // and the text is not trimmed afterwards, which leaves the space in "$ 5" to the caller.
    for (std::string_view marker : kCurrencyMarkers) {
        if (text.starts_with(marker)) {
            text.remove_prefix(marker.size());
            return true;
        }
        if (at_end && text.ends_with(marker)) {
            text.remove_suffix(marker.size());
            return true;
        }
    }
    return false;
}

// The digits, one "." and an exponent of the number, separators dropped; nothing when a character
// does not belong in a number.
std::optional<std::string> plain_number(std::string_view text, bool decimal_comma) {
    // The two separators swap roles with the flag: 1.234,56 becomes 1234.56 with it, and without
    // it fails at the comma, which comes after the decimal point.
    const char decimal = decimal_comma ? ',' : '.';
    const char group = decimal_comma ? '.' : ',';
    std::string out;
    bool seen_decimal = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (ascii::is_digit(c)) {
            out += c;
        } else if (c == decimal) {
            // Texts such as 5.3.2024 stop here when the point is the decimal separator.
            if (seen_decimal) return std::nullopt;
            seen_decimal = true;
            out += '.';
        } else if (c == group || c == ' ' || c == '\'' || text.substr(i).starts_with(kNoBreakSpace)) {
            // Grouping belongs to the whole part. Group sizes are not checked, so 12,34,567 reads
            // as 1234567.
            if (seen_decimal) return std::nullopt;
            // The loop itself steps over one byte; this skips the other byte of the no-break
            // space, which would otherwise be rejected in the next round.
            if (c == kNoBreakSpace[0]) ++i;
        } else if (c == 'e') {
            // Upper case E has been lowered by the caller. A second e gets through here, but
            // from_chars stops at it and read_plain then refuses the text.
            if (out.empty()) return std::nullopt;
            out += c;
        } else if (c == '+' || c == '-') {
            // A sign is accepted right after the e, as in 1e-5; the leading sign was taken off
            // earlier, so 5-3 ends here.
            if (out.empty() || out.back() != 'e') return std::nullopt;
            out += c;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<double> read_plain(const std::string& plain) {
    double value = 0;
    const char* end = plain.data() + plain.size();
    auto [ptr, ec] = std::from_chars(plain.data(), end, value, std::chars_format::general);
    // Anything left over means the text was not one whole number, as in 1e5.5, where reading stops
    // at the point. A value out of range still moves ptr to the end, so 1e400 passes on to the
    // next test.
    if (ptr != end) return std::nullopt;
    // from_chars reports 1e400 and 1e-400 with the same error, so the sign of the exponent tells
    // them apart.
    if (ec == std::errc::result_out_of_range) {
        // Too small to hold is zero; too large is not a number the user meant.
        if (plain.find("e-") == std::string::npos) return std::nullopt;
        return 0.0;
    }
    // An empty text, left by plain_number from a lone group separator, gets as far as this test,
    // since from_chars stops at its start, which is also its end; the error code refuses it.
    if (ec != std::errc() || std::isinf(value)) return std::nullopt;
    return value;
}

}  // namespace

// Peels marks from the outside in, so the order of steps decides which spellings are read: (5%)
// and -$5 are, (5)% is not. A percent is flagged but not divided by 100, so 12% gives 12.
std::optional<ParsedNumber> parse_number_text(std::string_view input, bool decimal_comma) {
    // The owned copy must outlive text, which is a view into it. Lowering lets RS., Usd and 1E5
    // match.
    const std::string lowered = ascii::lower(white_space::trim(input));
    std::string_view text = lowered;
    if (text.empty()) return std::nullopt;
    ParsedNumber result;
    bool negative = false;
    // Accounting style for a negative amount: (1,234) gives -1234 when the point is the decimal
    // separator.
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
        negative = true;
        text = white_space::trim(text.substr(1, text.size() - 2));
        if (text.empty()) return std::nullopt;
    }
    // Goes before the currency search, which looks at the very end of the text. A lone % leaves
    // nothing and is refused further down.
    if (text.ends_with('%')) {
        result.percent = true;
        text = white_space::trim(text.substr(0, text.size() - 1));
    }
    // Catches a marker before the sign or after the digits, as in $-5 and 5 eur.
    result.money = strip_currency(text, true);
    if (result.money) {
        text = white_space::trim(text);
        if (text.empty()) return std::nullopt;
    }
    if (text.starts_with('+')) {
        text = white_space::trim(text.substr(1));
    } else if (text.starts_with('-')) {
        text = white_space::trim(text.substr(1));
        // Flipped rather than set, because parentheses may have made the value negative already.
        negative = !negative;
    }
    // Second try for a marker that stood behind the sign, as in -$5. The end was searched in the
    // first call, and a text that already lost a marker does not lose another.
    if (!result.money && strip_currency(text, false)) {
        result.money = true;
        text = white_space::trim(text);
        if (text.empty()) return std::nullopt;
    }
    // A second sign, as in --5, or a leftover letter stops here. The empty test has to come first,
    // as front() needs at least one character.
    if (text.empty() || !(ascii::is_digit(text.front()) || text.front() == '.' || text.front() == ','))
        return std::nullopt;
    auto plain = plain_number(text, decimal_comma);
    if (!plain) return std::nullopt;
    auto value = read_plain(*plain);
    if (!value) return std::nullopt;
    result.value = negative ? -*value : *value;
    return result;
}

// The digits 1 and 0 are left out, so columns of them count as numbers in sheet_preview.
std::optional<bool> parse_bool_text(std::string_view text) {
    const std::string word = ascii::lower(white_space::trim(text));
    if (word == "t" || word == "y" || word == "yes" || word == "true") return true;
    if (word == "f" || word == "n" || word == "no" || word == "false") return false;
    return std::nullopt;
}

// The first non-blank cell decides alone: Total in it makes a totals row whatever follows, and a
// number, date or bool there rules it out. A row of blanks is not a totals row.
bool is_totals_row(const Sheet& sheet, std::span<const CellValue> row) {
    for (const CellValue& cell : row) {
        if (cell.kind == CellValue::Kind::Empty) continue;
        if (cell.kind == CellValue::Kind::Text && white_space::trim(sheet.text(cell)).empty()) continue;
        if (cell.kind != CellValue::Kind::Text) return false;
        const std::string text = ascii::lower(white_space::trim(sheet.text(cell)));
        return std::ranges::any_of(kTotalsWords, [&](std::string_view word) {
            if (!std::string_view(text).starts_with(word)) return false;
            // The word must end where the match ends: "Total:" and "Total 2024" pass, "Totally"
            // does not. The size test comes first, so the index after it lies inside the text.
            return text.size() == word.size() || text[word.size()] == ':' || text[word.size()] == ' ';
        });
    }
    return false;
}

// Builds a name of a-z, 0-9 and underscore that starts with a letter and can stand unquoted in
// SQL. Different labels can give the same name, such as Price and price ($); uniqueness is not
// ensured here.
std::string sql_identifier(std::string_view label) {
    std::string out;
    // A byte that is not an ASCII letter or digit becomes an underscore, and runs collapse into
    // one: Unit Price (kg) gives unit_price_kg_. The bytes of an accented letter collapse the same
    // way.
    for (char c : white_space::trim(label)) {
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || ascii::is_digit(c))
            out += c;
        else if (out.empty() || out.back() != '_')
            out += '_';
    }
    // Outer underscores go, so unit_price_kg_ becomes unit_price_kg; with no other character in
    // the name, find_first_not_of returns npos and the name is emptied.
    const auto first = out.find_first_not_of('_');
    out =
        first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of('_') - first + 1);
    // A blank label or one made of symbols alone still gets a name; the next test relies on this,
    // as front() needs a character.
    if (out.empty()) out = "field";
    // An unquoted SQL name cannot begin with a digit: 2024 becomes c_2024.
    if (ascii::is_digit(out.front())) out = "c_" + out;
    // SQLite reserves names that begin with sqlite_ for itself, so sqlite_master becomes
    // t_sqlite_master. Names beginning with x_ get the same prefix: x_axis becomes t_x_axis.
    if (out.starts_with("x_") || (out.size() > 6 && out.starts_with("sqlite_"))) out = "t_" + out;
    // The whole name is compared, so order becomes order_ while order_id stays. This has to follow
    // the trimming of underscores, which would take the added one off again.
    if (std::ranges::find(kReservedWords, out) != kReservedWords.end()) out += '_';
    return out;
}

}  // namespace velmoran::data::cells
