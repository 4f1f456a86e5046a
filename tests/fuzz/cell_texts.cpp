// Fuzzes the cell text readers: dates, numbers and yes/no values, and the kind guess over a column
// cut from the input. A date they give is always in the normalised form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "data/cells/dates.h"
#include "data/cells/kinds.h"
#include "data/cells/numbers.h"

using namespace velmoran::data::cells;

namespace {

// Two lengths pass, 10 for a date alone and 19 for a date with a time. A '9' in the pattern stands
// for a digit, and the separators must match exactly. Only the shape is checked: 2024-01-05
// 10:20:30 passes, and so would 9999-99-99.
bool normalised(const std::string& date) {
    if (date.size() != 10 && date.size() != 19) return false;
    for (std::size_t i = 0; i < date.size(); ++i) {
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '9';
        if (expected == '9' ? (date[i] < '0' || date[i] > '9') : date[i] != expected) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool flag : {false, true}) {
        if (auto date = parse_date_text(text, flag); date && !normalised(*date)) std::abort();
        // A refusal is a good answer here; what must not come back is an infinity or a NaN.
        if (auto number = parse_number_text(text, flag); number && !std::isfinite(number->value))
            std::abort();
    }
    (void)parse_bool_text(text);
    (void)sql_identifier(text);
    Sheet sheet;
    std::vector<CellValue> cells;
    std::size_t start = 0;
    // The index runs one past the last byte so that the piece after the final newline becomes a
    // cell too: "a\nb" gives two cells, and empty input gives one empty cell.
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n') {
            cells.push_back(sheet.text_cell(text.substr(start, i - start)));
            start = i + 1;
        }
    // These point into cells, which must not grow from here on.
    std::vector<const CellValue*> column;
    for (const auto& c : cells)
        column.push_back(&c);
    for (auto choice : {DayFirst::Off, DayFirst::On, DayFirst::Detect}) {
        ColumnGuess guess = sheet_preview(sheet, column, choice);
        if (guess.unreadable > cells.size()) std::abort();
        for (const auto& c : cells)
            (void)sheet_rows(sheet, c, guess);
    }
    return 0;
}
