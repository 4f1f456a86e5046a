// kinds.h: the kind of a column guessed from its cells, and each cell typed as the SQLite value the data
// store inserts for a column of a given kind.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "data/cells/numbers.h"

namespace velmoran::data::cells {

enum class ColumnKind : std::uint8_t { Integer, Number, Money, Percent, Date, Datetime, Bool, Text };

// "integer", "number", "money", "percent", "date", "datetime", "bool", "text".
std::string_view kind_name(ColumnKind kind);
std::optional<ColumnKind> kind_from_name(std::string_view name);

struct ColumnGuess {
    std::uint64_t unreadable = 0;  // non-empty cells that do not fit `kind`
    ColumnKind kind = ColumnKind::Text;
    bool day_first = true;
    bool decimal_comma = false;
};

enum class DayFirst : std::uint8_t { Off, On, Detect };

// Guesses the kind of one column from its cells; a null pointer stands for a cell the row lacks.
ColumnGuess sheet_preview(const Sheet& sheet, std::span<const CellValue* const> cells, DayFirst day_first);

// One SQLite value: NULL, INTEGER, REAL or TEXT.
struct SqlNull {
    bool operator==(const SqlNull&) const = default;
};
using TypedValue = std::variant<SqlNull, std::int64_t, double, std::string>;

// The cell as a value of the column's kind; nothing when it does not fit.
std::optional<TypedValue> sheet_rows(const Sheet& sheet, const CellValue& cell, const ColumnGuess& column);

// The cell as text: trimmed text, whole numbers below 10^15 in decimal, other numbers with at most ten
// decimals, TRUE or FALSE, a date's own text.
std::string cell_text(const Sheet& sheet, const CellValue& cell);

}  // namespace velmoran::data::cells
