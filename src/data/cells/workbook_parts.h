// workbook_parts.h: what the format readers of the workbook reader share: the reader behind a Workbook,
// the collector that lays out a sheet's used range, number format marks, and streamed XML parts.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/cells/workbook.h"
#include "zip/zip.h"

namespace velmoran::data::cells::workbook {

struct Workbook::Impl {
    virtual ~Impl() = default;
    Format format = Format::Xlsx;
    std::vector<std::string> names;
    bool date1904 = false;
    virtual Result<Range> range(std::size_t sheet) const = 0;
};

// Gathers a sheet's cells in any order and lays out the bounding box of those that hold a value, so a
// styled empty cell or a stale dimension record never widens the range.
class RangeBuilder {
public:
    Result<void> put(std::uint32_t row, std::uint32_t column, const Cell& cell);
    // How many more cells may be put.
    std::uint64_t room() const { return kMaxRangeCells - count_; }
    // A cell whose text is stored with the range.
    Cell text_cell(CellKind kind, std::string_view text);
    Result<Range> finish();

private:
    struct Placed {
        std::uint32_t row, column;
        Cell cell;
    };
    // The cells are kept in blocks rather than one growing array: growing would copy them all at every
    // doubling with both copies held at once, and a block is released as soon as it has been laid out.
    // A block is larger than the allocator's largest mapping threshold, so releasing it returns it.
    static constexpr std::size_t kBlockCells = 2 * 1024 * 1024;
    std::vector<std::vector<Placed>> blocks_;
    std::uint64_t count_ = 0;
    std::uint32_t top_ = UINT32_MAX, left_ = UINT32_MAX, bottom_ = 0, right_ = 0;
    // Whether every cell came after the one before it, row by row: then the range is laid out in one
    // pass that touches its memory only as far as it has come.
    bool in_order_ = true;
    std::uint32_t last_row_ = 0, last_column_ = 0;
    std::string text_;
};

Cell number_cell(double value);
Cell int_cell(std::int64_t value);
Cell bool_cell(bool value);
Cell error_cell(ErrorCode code);
// The code of an error text such as "#DIV/0!"; #N/A for one that is not known.
ErrorCode error_from_text(std::string_view text);

enum class FormatMark : std::uint8_t { None, Date, Duration };
// The number formats every reader knows by id without a code.
FormatMark builtin_format_mark(std::uint32_t id);
// Letters of dates and times (d, m, y, h, s) outside quotes, brackets and escapes mark a date;
// [h], [mm] or [ss] mark elapsed time.
FormatMark format_code_mark(std::string_view code);
// The marks of cell formats by their number format ids: a code of the workbook's own, else a built-in.
std::vector<FormatMark> xf_format_marks(const std::unordered_map<std::uint32_t, FormatMark>& codes,
                                        const std::vector<std::uint32_t>& xf_format_ids);

// The two binary formats share their cell encodings: a 30-bit RK number (an integer or the high half
// of a double, either of them possibly times 100) and one-byte error codes.
double rk_number(std::uint32_t rk);
ErrorCode binary_error(std::uint8_t code);

// A number cell as its format shows it.
Cell serial_cell(double value, FormatMark mark);

// An XML part's events, names without their namespace prefix. Attributes come as name, value pairs.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, std::span<const std::string_view> attributes) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
    // Set by a handler that found what it needs or met an error; parsing stops.
    bool stop = false;
    std::string error;
};

// A number as XML parts write it (white space around it allowed); nothing when it does not read whole.
std::optional<double> xml_number(std::string_view text);
// An unsigned decimal attribute; nothing when it does not read whole.
std::optional<std::uint64_t> xml_unsigned(std::string_view text);

// The value of an attribute by its name without prefix, or nothing.
std::string_view attribute(std::span<const std::string_view> attributes, std::string_view name);

// Streams the entry, inflating as it goes, through expat. Document types are refused, so no entity is
// ever expanded or fetched.
Result<void> parse_xml_entry(const zip::Archive& archive, const zip::Entry& entry, XmlHandler& handler);

// Office Open XML's package relationships (xlsx and xlsb share them).
struct Relationship {
    std::string type, target;
};
struct Relationships {
    std::vector<std::pair<std::string, Relationship>> by_id;  // in the part's order
    const Relationship* find(std::string_view id) const;
    // The target of the first relationship whose type ends with "/{kind}", resolved from `folder`.
    std::optional<std::string> target_of(std::string_view kind, std::string_view folder) const;
};
// The relationships of `part` ("" for the package's own); none when the part has no relationships.
Result<Relationships> read_relationships(const zip::Archive& archive, std::string_view part);
// The part a relationship's target names, from the folder ("xl/") of the part that holds it.
std::string resolve_target(std::string_view folder, std::string_view target);
std::string folder_of(std::string_view part);
// The workbook part the package's relationships name, or `fallback`.
Result<std::string> workbook_part(const zip::Archive& archive, std::string_view fallback);

// The largest part a reader inflates: the size check has already held the whole archive to this.
inline constexpr std::uint64_t kMaxPartBytes = 2ull * 1024 * 1024 * 1024;

Result<std::unique_ptr<Workbook::Impl>> open_xls(std::string bytes);
Result<std::unique_ptr<Workbook::Impl>> open_xlsx(std::string bytes);
Result<std::unique_ptr<Workbook::Impl>> open_xlsb(std::string bytes);
Result<std::unique_ptr<Workbook::Impl>> open_ods(std::string bytes);

}  // namespace velmoran::data::cells::workbook
