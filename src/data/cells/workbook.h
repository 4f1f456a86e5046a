// workbook.h: reading xls (BIFF8), xlsx and xlsm (Office Open XML), xlsb (BIFF12) and ods (OpenDocument)
// workbooks: the sheet names, and each sheet's used range as cells of the kinds a workbook holds.
//
// Nothing a file says is trusted: every record length, string length and offset is checked against what
// is there, XML parts are streamed (never built into a tree) with document types refused, and a sheet
// whose used range would hold more than kMaxRangeCells cells is refused rather than allocated.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::data::cells::workbook {

enum class Format : std::uint8_t { Xls, Xlsx, Xlsb, Ods };

enum class CellKind : std::uint8_t {
    Empty,
    Int,
    Float,
    String,
    Bool,
    DateTime,     // a serial day number formatted as a date or time of day
    Duration,     // a serial day number formatted as elapsed time ([h]:mm)
    DateTimeIso,  // ISO 8601 date-time text (ods dates, xlsx "d" cells)
    DurationIso,  // ISO 8601 duration text (ods times)
    Error,
};

enum class ErrorCode : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, Data };

// "#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!", "#DATA!".
std::string_view error_text(ErrorCode code);

// 16 bytes: a sheet of ten million cells is held once as read and once as laid out. A text cell never has
// a number, so the text's place shares the number's.
struct Cell {
    CellKind kind = CellKind::Empty;
    bool boolean = false;
    ErrorCode error = ErrorCode::NA;
    std::uint32_t length = 0;  // String and ISO texts: the text's length in bytes
    union {
        double number = 0;  // Float, DateTime, Duration
        std::int64_t integer;
        std::uint64_t offset;  // String and ISO texts: where the text lies in the range's text
    };
};

// The rectangle between the first and the last cell holding a value, row by row.
struct Range {
    std::uint32_t first_row = 0, first_column = 0;  // 0-based
    std::uint32_t rows = 0, columns = 0;            // 0 by 0 when the sheet holds nothing
    std::vector<Cell> cells;                        // rows * columns
    std::string text;

    std::string_view text_of(const Cell& cell) const {
        return std::string_view(text).substr(cell.offset, cell.length);
    }
};

// A used range larger than this is a hostile or broken file (a value at A1 and another at XFD1048576):
// real sheets of a million rows by twenty columns stay below. It bounds what one sheet may hold in
// memory to about a gigabyte.
inline constexpr std::uint64_t kMaxRangeCells = 32ull * 1024 * 1024;

class Workbook {
public:
    ~Workbook();
    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;

    // The format follows the extension (xls, xlsx, xlsm, xlsb, ods); content of another format fails.
    static Result<Workbook> open(const std::filesystem::path& path);
    // Tries BIFF, Office Open XML, xlsb and OpenDocument in that order; "Cannot detect file format"
    // when none fits. The bytes are copied.
    static Result<Workbook> open_bytes(std::string_view bytes);
    static Result<Workbook> open_bytes(std::string bytes, Format format);

    Format format() const;
    // Worksheets in workbook order, hidden ones included; chart and macro sheets are not listed.
    const std::vector<std::string>& sheet_names() const;
    // Whether serial numbers count from 1904 (so 1,462 days less than the usual 1900 count).
    bool date1904() const;
    Result<Range> range(std::string_view sheet_name) const;

    struct Impl;

private:
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::data::cells::workbook
