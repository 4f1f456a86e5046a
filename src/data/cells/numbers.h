// numbers.h: numbers and yes/no values written as people write them (currency signs and codes,
// thousands separators, a decimal comma, percent signs, negative amounts in parentheses), totals rows,
// and labels turned into safe SQL identifiers.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/docs/document.h"

namespace velmoran::data::cells {

using docs::CellValue;
using Sheet = docs::DocumentTable;

struct ParsedNumber {
    double value = 0;      // sign applied
    bool money = false;    // a currency symbol or code was found
    bool percent = false;  // ended with "%"; 12% gives 12, not 0.12
};

// `decimal_comma` reads "," as the decimal separator and "." as the group separator.
std::optional<ParsedNumber> parse_number_text(std::string_view text, bool decimal_comma);

// t, y, yes, true and f, n, no, false in any case; nothing else (not 1 or 0).
std::optional<bool> parse_bool_text(std::string_view text);

// Whether the row's first non-blank cell is a text such as "Total", "Grand total: 2024" or "Sum of sales".
bool is_totals_row(const Sheet& sheet, std::span<const CellValue> row);

// A lower-case identifier of letters, digits and "_", never empty, never a reserved word, never one of
// the names SQLite or the data store keep for themselves.
std::string sql_identifier(std::string_view label);

}  // namespace velmoran::data::cells
