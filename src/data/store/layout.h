// layout.h: where a sheet's header is, which rows are data, what its columns are called, and which kind
// each column holds. The preview of a picked file and the import share these decisions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/cells/kinds.h"
#include "data/cells/numbers.h"

namespace velmoran::data::store {

using cells::ColumnKind;
using cells::Sheet;
using KindGuess = cells::ColumnGuess;

// The header search looks at this many rows for the widest one, and scans at most this many for the
// header itself: a header further down is not a header a person would recognise.
inline constexpr std::size_t kHeaderWidthRows = 50;
inline constexpr std::size_t kHeaderScanRows = 30;
// Columns past this are ignored everywhere: a row of 16,384 cells is a broken export, not a table.
inline constexpr std::size_t kMaxColumns = 300;
// Kind guessing reads at most about this many rows, spread over the whole sheet.
inline constexpr std::size_t kKindSampleRows = 20'000;

struct SheetLayout {
    std::vector<std::string> labels;  // one per column, all different
    std::vector<std::size_t> rows;    // the data rows, as indexes into the sheet's rows
    std::size_t header = 0;           // 0-based index of the header row
    std::uint64_t skipped = 0;        // blank and totals rows below the header
};

// `header_row` is the user's 1-based choice (0 counts as 1); none: found from the cells.
SheetLayout sheet_layout(const Sheet& sheet, std::optional<std::uint64_t> header_row);

// One guess per label, from every step-th data row (step = rows / kKindSampleRows, at least 1).
// `day_first` none: the order of day and month is detected.
std::vector<KindGuess> guess_column_kinds(const Sheet& sheet, const SheetLayout& layout,
                                          std::optional<bool> day_first);

// "INTEGER", "REAL" or "TEXT": the declared type of a generated column of that kind.
std::string_view sql_type(ColumnKind kind);

}  // namespace velmoran::data::store
