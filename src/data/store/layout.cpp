/*
 * Turns a sheet's loose cells into the shape of a table. sheet_layout picks the header row, names
 * the columns and lists the data rows; guess_column_kinds then samples those rows to guess one
 * kind per label. The guess needs the layout built from the same sheet, since it uses layout.rows
 * as unchecked indexes into sheet.rows. Both the header search and the column count rest on one
 * test of a filled cell and stop at kMaxColumns cells of a row.
 */
#include "data/store/layout.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_set>

#include "base/white_space.h"

namespace velmoran::data::store {

namespace {

using cells::CellValue;

// Text made only of white space counts as empty, so a row of stray spaces is still blank.
bool filled(const Sheet& sheet, const CellValue& cell) {
    if (cell.kind == CellValue::Kind::Empty) return false;
    if (cell.kind == CellValue::Kind::Text) return !white_space::trim(sheet.text(cell)).empty();
    return true;
}

std::span<const CellValue> clipped(std::span<const CellValue> row) {
    return row.first(std::min(row.size(), kMaxColumns));
}

std::size_t filled_count(const Sheet& sheet, std::span<const CellValue> row) {
    std::size_t count = 0;
    for (const CellValue& cell : clipped(row))
        count += filled(sheet, cell) ? 1 : 0;
    return count;
}

// The position of the last filled cell plus one.
std::size_t width(const Sheet& sheet, std::span<const CellValue> row) {
    row = clipped(row);
    for (std::size_t i = row.size(); i > 0; --i)
        if (filled(sheet, row[i - 1])) return i;
    return 0;
}

// Takes the first row at least half as filled as the widest one. With a widest row of 6 cells, a
// title of one cell is passed over (2 < 6) and a row of 3 is accepted (6 < 6 is false). Row 0 is
// the fallback.
std::size_t find_header(const Sheet& sheet) {
    const auto& rows = sheet.rows;
    std::size_t widest = 0;
    for (std::size_t i = 0; i < rows.size() && i < kHeaderWidthRows; ++i)
        widest = std::max(widest, filled_count(sheet, rows[i]));
    for (std::size_t i = 0; i < rows.size() && i < kHeaderScanRows; ++i) {
        const std::size_t count = filled_count(sheet, rows[i]);
        const bool sparse = count == 0 || 2 * count < widest;
        if (!sparse) return i;
    }
    return 0;
}

bool blank(const Sheet& sheet, std::span<const CellValue> row) {
    return width(sheet, row) == 0;
}

}  // namespace

SheetLayout sheet_layout(const Sheet& sheet, std::optional<std::uint64_t> header_row) {
    SheetLayout layout;
    const auto& rows = sheet.rows;
    if (rows.empty()) return layout;
    // Raising the choice to 1 before subtracting keeps 0 from wrapping round to a huge unsigned
    // index.
    std::size_t header = header_row ? static_cast<std::size_t>(std::max<std::uint64_t>(*header_row, 1) - 1)
                                    : find_header(sheet);
    // A choice past the end becomes the last row, which leaves no data rows.
    header = std::min(header, rows.size() - 1);
    layout.header = header;

    // Only rows from the header down count, so a wide title above adds no columns, while data
    // wider than the header does.
    std::size_t columns = 0;
    for (std::size_t i = header; i < rows.size(); ++i)
        columns = std::max(columns, width(sheet, rows[i]));

    const auto head = rows[header];
    std::unordered_set<std::string> taken;
    layout.labels.reserve(columns);
    for (std::size_t i = 0; i < columns; ++i) {
        std::string label = i < head.size() ? cells::cell_text(sheet, head[i]) : std::string();
        if (label.empty()) label = "Column " + std::to_string(i + 1);
        // Numbering restarts from the label itself: "Total", "Total", "Total 2" become "Total",
        // "Total 2", "Total 2 2".
        if (taken.contains(label)) {
            std::string numbered;
            for (std::size_t n = 2;; ++n) {
                numbered = label + " " + std::to_string(n);
                if (!taken.contains(numbered)) break;
            }
            label = std::move(numbered);
        }
        taken.insert(label);
        layout.labels.push_back(std::move(label));
    }

    for (std::size_t i = header + 1; i < rows.size(); ++i) {
        const auto row = rows[i];
        if (blank(sheet, row) || cells::is_totals_row(sheet, row)) {
            ++layout.skipped;
            continue;
        }
        layout.rows.push_back(i);
    }
    return layout;
}

std::vector<KindGuess> guess_column_kinds(const Sheet& sheet, const SheetLayout& layout,
                                          std::optional<bool> day_first) {
    const std::size_t count = layout.labels.size();
    if (layout.rows.empty())
        return std::vector<KindGuess>(count, KindGuess{0, ColumnKind::Text, true, false});
    // The division rounds down: 39,999 rows give step 1 and are all read, 40,000 give step 2 and
    // 20,000 samples.
    const std::size_t step = std::max<std::size_t>(1, layout.rows.size() / kKindSampleRows);
    const cells::DayFirst order = !day_first   ? cells::DayFirst::Detect
                                  : *day_first ? cells::DayFirst::On
                                               : cells::DayFirst::Off;
    std::vector<KindGuess> guesses;
    guesses.reserve(count);
    std::vector<const CellValue*> sample;
    sample.reserve(layout.rows.size() / step + 1);
    for (std::size_t j = 0; j < count; ++j) {
        sample.clear();
        for (std::size_t k = 0; k < layout.rows.size(); k += step) {
            const auto row = sheet.rows[layout.rows[k]];
            // A row too short for this column adds a null, so every column's sample has the same
            // length.
            sample.push_back(j < row.size() ? &row[j] : nullptr);
        }
        guesses.push_back(cells::sheet_preview(sheet, sample, order));
    }
    return guesses;
}

std::string_view sql_type(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::Integer:
        case ColumnKind::Bool:
            return "INTEGER";
        case ColumnKind::Number:
        case ColumnKind::Money:
        case ColumnKind::Percent:
            return "REAL";
        case ColumnKind::Date:
        case ColumnKind::Datetime:
        case ColumnKind::Text:
            return "TEXT";
    }
    return "TEXT";
}

}  // namespace velmoran::data::store
