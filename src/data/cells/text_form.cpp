/*
 * Writes a workbook out as plain text and provides the column letters and plain number format this
 * needs. After the inflated size is checked and the format is found from the content, each
 * readable sheet becomes a heading, a line of column letters and one line for each row that isn't
 * blank. Row and column labels are counted from the range's own origin, so they match the places
 * in the spreadsheet.
 */
#include "data/cells/text_form.h"

#include <cmath>

#include "base/white_space.h"
#include "data/cells/sheets.h"
#include "data/cells/workbook.h"
#include "json/writer.h"

namespace velmoran::data::docs {

namespace {

using cells::workbook::Cell;
using cells::workbook::CellKind;
using cells::workbook::Range;

// Unlike the data workspace's sheets, this shows a date as its serial number and an error as its
// text, such as "#N/A". ISO dates and durations come out as the workbook wrote them.
std::string cell_display(const Range& range, const Cell& cell) {
    switch (cell.kind) {
        case CellKind::Empty:
            return {};
        case CellKind::Int:
            return std::to_string(cell.integer);
        case CellKind::Float:
        case CellKind::DateTime:
        case CellKind::Duration:
            return plain_decimal(cell.number);
        case CellKind::String:
        case CellKind::DateTimeIso:
        case CellKind::DurationIso:
            return std::string(range.text_of(cell));
        case CellKind::Bool:
            return cell.boolean ? "true" : "false";
        case CellKind::Error:
            return std::string(cells::workbook::error_text(cell.error));
    }
    return {};
}

}  // namespace

std::string column_letters(std::uint64_t column) {
    std::string letters;
    while (column > 0) {
        // The letters have no zero digit, so 1 is taken off before each division. For 28: 27 gives
        // B and leaves 1, then 0 gives A, so the result is AB. Column 0 gives an empty string.
        --column;
        letters.insert(letters.begin(), static_cast<char>('A' + column % 26));
        column /= 26;
    }
    return letters;
}

std::string plain_decimal(double value) {
    std::string text = json::format_f64(value);
    // Returned before the text is taken apart, since these values have no digits to lay out.
    if (!std::isfinite(value)) return value != value ? "NaN" : value > 0 ? "inf" : "-inf";
    std::string sign;
    if (text.starts_with('-')) sign = "-", text.erase(0, 1);
    long exponent = 0;
    if (auto e = text.find_first_of("eE"); e != std::string::npos) {
        exponent = std::stol(text.substr(e + 1));
        text.resize(e);
    }
    // `point` counts the digits before the decimal point and may fall below zero or pass the last
    // digit. For "1.5e-7" the digits are 15 and the point is 1 - 7 = -6, so six zeros go between
    // "0." and 15: 0.00000015.
    auto point = static_cast<long>(text.find('.'));
    if (point == static_cast<long>(std::string::npos)) point = static_cast<long>(text.size());
    std::string digits;
    for (char c : text)
        if (c != '.') digits += c;
    point += exponent;
    // Leading zeros move the point; trailing zeros after it say nothing.
    while (digits.size() > 1 && digits.front() == '0')
        digits.erase(0, 1), --point;
    // Stops at the point, so 3.0 loses its zero while 100 keeps both.
    while (digits.size() > 1 && digits.back() == '0' && static_cast<long>(digits.size()) > point)
        digits.pop_back();
    // Zero leaves before the sign is put back, so -0 is shown as "0".
    if (digits == "0") return "0";
    std::string out;
    const auto length = static_cast<long>(digits.size());
    if (point <= 0)
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= length)
        out = digits + std::string(static_cast<std::size_t>(point - length), '0');
    else
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    return sign + out;
}

Result<std::string> spreadsheet_text(std::string_view bytes) {
    // Has to run before open_bytes, which would otherwise unpack parts whose inflated size nobody
    // has measured.
    TRY(cells::check_zip_size(bytes));
    auto book = cells::workbook::Workbook::open_bytes(bytes);
    if (!book) return fail("Couldn't open this spreadsheet: {}", book.error().message);
    std::string out;
    for (const auto& name : book->sheet_names()) {
        auto range = book->range(name);
        // A sheet that can't be read is left out of the text, heading included.
        if (!range) continue;
        out += "## Sheet: " + name + "\nColumns: ";
        // first_column counts from 0 and column_letters from 1: a range starting at column 1 with
        // two columns gives "B | C".
        for (std::uint32_t c = 0; c < range->columns; ++c)
            out += (c ? " | " : "") + column_letters(std::uint64_t{range->first_column} + c + 1);
        out += '\n';
        std::vector<std::string> texts(range->columns);
        for (std::uint32_t r = 0; r < range->rows; ++r) {
            bool any = false;
            for (std::uint32_t c = 0; c < range->columns; ++c) {
                texts[c] = cell_display(*range, range->cells[std::size_t{r} * range->columns + c]);
                any = any || !white_space::trim(texts[c]).empty();
            }
            // Blank rows are skipped but still counted, so a gap in the row numbers shows where
            // they were.
            if (!any) continue;
            out += "Row " + std::to_string(std::uint64_t{range->first_row} + 1 + r) + ": ";
            for (std::uint32_t c = 0; c < range->columns; ++c)
                out += (c ? " | " : "") + texts[c];
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

}  // namespace velmoran::data::docs
