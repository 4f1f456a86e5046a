// xlsb.cpp: Excel binary workbooks: BIFF12 records in the parts of an Office Open XML package.
#include <bit>
#include <unordered_map>

#include "base/little_endian.h"
#include "base/utf8.h"
#include "data/cells/workbook_parts.h"

namespace velmoran::data::cells::workbook {

namespace {

using little_endian::u16;
using little_endian::u32;

// Turns a BIFF12 workbook into cells in two stages. open_xlsb opens the package, walks the
// workbook part for the worksheets and the 1904 flag, then loads the shared strings and the number
// format marks into an XlsbBook. Its range method reads one worksheet part on demand and resolves
// cells against those two tables by index, so both must be filled before a range is asked for.
// Records cuts a part into typed views, and wide_string decodes the text inside them.
enum Record : std::uint32_t {
    kRowHdr = 0x0000,
    kCellRk = 0x0002,
    kCellError = 0x0003,
    kCellBool = 0x0004,
    kCellReal = 0x0005,
    kCellSt = 0x0006,
    kCellIsst = 0x0007,
    kFmlaString = 0x0008,
    kFmlaNum = 0x0009,
    kFmlaBool = 0x000A,
    kFmlaError = 0x000B,
    kSstItem = 0x0013,
    kFmt = 0x002C,
    kXf = 0x002F,
    kCellRString = 0x003E,
    kWbProp = 0x0099,
    kBundleSh = 0x009C,
    kBeginCellXfs = 0x0269,
    kEndCellXfs = 0x026A,
};

struct RecordView {
    std::uint32_t type;
    std::string_view data;
};

// A part's records: the type in one or two bytes and the size in up to four, seven bits each.
class Records {
public:
    // Only a view is kept, so the part's text must outlive both the reader and the records it
    // hands out.
    explicit Records(std::string_view part) : part_(part) {}
    bool next(RecordView& out) {
        std::uint32_t type = 0, size = 0;
        // The end of the part and a record cut short both give false, so callers stop with what
        // they have read so far. The subtraction can't wrap, because at_ never passes the end of
        // the part.
        if (!varint(type, 2) || !varint(size, 4) || part_.size() - at_ < size) return false;
        out = {type, part_.substr(at_, size)};
        at_ += size;
        return true;
    }

private:
    bool varint(std::uint32_t& value, int max_bytes) {
        value = 0;
        for (int i = 0; i < max_bytes; ++i) {
            if (at_ >= part_.size()) return false;
            const auto b = static_cast<std::uint8_t>(part_[at_++]);
            // The lowest seven bits come first: the bytes 0x9C 0x01 give 0x1C + (1 << 7) = 0x9C,
            // which is kBundleSh.
            value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        // The last permitted byte ends the value even if its top bit is set, so a size never
        // exceeds 28 bits.
        return true;
    }
    std::string_view part_;
    std::size_t at_ = 0;
};

// An XLWideString at `at`: a 32-bit count of UTF-16 code units, then the units.
std::optional<std::string> wide_string(std::string_view data, std::size_t at) {
    if (data.size() < at + 4) return std::nullopt;
    const std::uint32_t count = u32(data.data() + at);
    if (count == 0xFFFFFFFF) return std::string();  // the nullable form's null
    // Halving the bytes left, rather than doubling the count, keeps a huge count from overflowing.
    // With 20 bytes and `at` 8, eight bytes follow the count, so up to 4 units are accepted.
    if ((data.size() - at - 4) / 2 < count) return std::nullopt;
    std::string out;
    utf8::append_utf16le(out, data.substr(at + 4, std::size_t{count} * 2));
    return out;
}

Result<std::string> read_part(const zip::Archive& archive, std::string_view name) {
    const zip::Entry* entry = archive.find(name);
    if (!entry) return fail("{} is missing", name);
    return archive.read_all(*entry, kMaxPartBytes);
}

struct XlsbBook : Workbook::Impl {
    std::string bytes;
    std::optional<zip::Archive> archive;
    std::vector<std::string> sheet_parts;
    // Cells refer to these by position, so an entry's index must equal its item's place in the
    // shared strings part.
    std::vector<std::string> shared;
    std::vector<FormatMark> xf_marks;

    FormatMark mark(std::uint32_t style) const {
        // A style beyond the table is treated as having no special format, which also covers a
        // workbook without a styles part.
        return style < xf_marks.size() ? xf_marks[style] : FormatMark::None;
    }

    Result<Range> range(std::size_t sheet) const override {
        // The index is not checked here: it must be below sheet_parts.size().
        const std::string part = TRY(read_part(*archive, sheet_parts[sheet]));
        RangeBuilder builder;
        Records records(part);
        RecordView r;
        std::uint32_t row = 0;
        while (records.next(r)) {
            const char* p = r.data.data();
            const std::size_t n = r.data.size();
            if (r.type == kRowHdr) {
                // Cell records carry no row of their own, so each takes the row of the last header
                // before it.
                if (n >= 4) row = u32(p);
                continue;
            }
            if (r.type > kFmlaError && r.type != kCellRString) continue;
            // What remains is 0x0002 to 0x000B and kCellRString. All of these start with eight
            // bytes, the column and then the style, so shorter records are dropped before those
            // are read.
            if (r.type < kCellRk || n < 8) continue;
            const std::uint32_t column = u32(p);
            // Only the low 24 bits are the style index; the top byte holds something else and
            // would push the index out of range.
            const std::uint32_t style = u32(p + 4) & 0xFFFFFF;
            std::optional<Cell> cell;
            switch (r.type) {
                case kCellRk:
                    if (n >= 12) cell = serial_cell(rk_number(u32(p + 8)), mark(style));
                    break;
                case kCellReal:
                case kFmlaNum:
                    if (n >= 16)
                        cell = serial_cell(std::bit_cast<double>(little_endian::u64(p + 8)), mark(style));
                    break;
                case kCellBool:
                case kFmlaBool:
                    if (n >= 9) cell = bool_cell(p[8] != 0);
                    break;
                case kCellError:
                case kFmlaError:
                    if (n >= 9) cell = error_cell(binary_error(static_cast<std::uint8_t>(p[8])));
                    break;
                case kCellIsst:
                    // An index past the shared strings leaves the cell out instead of failing the
                    // sheet.
                    if (n >= 12 && u32(p + 8) < shared.size())
                        cell = builder.text_cell(CellKind::String, shared[u32(p + 8)]);
                    break;
                case kCellSt:
                case kFmlaString:
                    if (auto text = wide_string(r.data, 8)) cell = builder.text_cell(CellKind::String, *text);
                    break;
                case kCellRString:
                    // One more byte stands before the text here than in kCellSt, hence 9 and not
                    // 8.
                    if (auto text = wide_string(r.data, 9)) cell = builder.text_cell(CellKind::String, *text);
                    break;
                default:
                    break;
            }
            // A record too short for its value has left the cell unset and is skipped, but a cell
            // the builder refuses ends the whole read with its error.
            if (cell) TRY(builder.put(row, column, *cell));
        }
        return builder.finish();
    }
};

}  // namespace

Result<std::unique_ptr<Workbook::Impl>> open_xlsb(std::string bytes) {
    auto book = std::make_unique<XlsbBook>();
    book->format = Format::Xlsb;
    book->bytes = std::move(bytes);
    // The bytes are already in the book at this point, so the archive is opened on the buffer that
    // stays with it, not on the parameter.
    book->archive = TRY(zip::Archive::open(book->bytes));
    const zip::Archive& archive = *book->archive;
    const std::string part = TRY(workbook_part(archive, "xl/workbook.bin"));
    if (!part.ends_with(".bin") || !archive.find(part)) return fail("not an Excel binary workbook");
    const std::string folder = folder_of(part);
    const auto rels = TRY(read_relationships(archive, part));

    const std::string workbook = TRY(read_part(archive, part));
    Records records(workbook);
    RecordView r;
    while (records.next(r)) {
        if (r.type == kWbProp && r.data.size() >= 4) book->date1904 = u32(r.data.data()) & 0x01;
        // Eight bytes come before the relationship id, and its count takes four more, so 12 is the
        // least that can be read.
        if (r.type != kBundleSh || r.data.size() < 12) continue;
        auto relationship = wide_string(r.data, 8);
        if (!relationship) continue;
        // The name follows the relationship id, whose length is counted in UTF-16 units.
        const std::uint32_t units = u32(r.data.data() + 8);
        // For "rId1" the count is 4, so the name starts at 12 + 8 = 20. A null id has no units
        // after its count, and the name starts at 12.
        auto name = wide_string(r.data, 12 + (units == 0xFFFFFFFF ? 0 : std::size_t{units} * 2));
        const Relationship* rel = rels.find(*relationship);
        if (!name || !rel || !rel->type.ends_with("/worksheet")) continue;
        // Names and parts are pushed together, after all the checks, so that one sheet index
        // serves both lists.
        book->names.push_back(std::move(*name));
        book->sheet_parts.push_back(resolve_target(folder, rel->target));
    }

    if (auto shared = rels.target_of("sharedStrings", folder); shared && archive.find(*shared)) {
        const std::string data = TRY(read_part(archive, *shared));
        Records items(data);
        // An item whose text can't be read still adds an empty string; leaving it out would shift
        // the index of every later one.
        while (items.next(r))
            if (r.type == kSstItem) book->shared.push_back(wide_string(r.data, 1).value_or(std::string()));
    }
    if (auto styles = rels.target_of("styles", folder); styles && archive.find(*styles)) {
        const std::string data = TRY(read_part(archive, *styles));
        Records items(data);
        std::unordered_map<std::uint32_t, FormatMark> formats;
        std::vector<std::uint32_t> xf_formats;
        // Style parts also hold kXf records outside the cell formats. Cells count only those
        // between the begin and end records, so the others must not be added.
        bool in_cell_xfs = false;
        while (items.next(r)) {
            // Six bytes are the two of the format id and the four of the string's count.
            if (r.type == kFmt && r.data.size() >= 6)
                formats[u16(r.data.data())] =
                    format_code_mark(wide_string(r.data, 2).value_or(std::string()));
            if (r.type == kBeginCellXfs) in_cell_xfs = true;
            if (r.type == kEndCellXfs) in_cell_xfs = false;
            if (r.type == kXf && in_cell_xfs && r.data.size() >= 4)
                xf_formats.push_back(u16(r.data.data() + 2));
        }
        book->xf_marks = xf_format_marks(formats, xf_formats);
    }
    return std::unique_ptr<Workbook::Impl>(std::move(book));
}

}  // namespace velmoran::data::cells::workbook
