/*
 * Holds what the workbook formats share and the Workbook class that picks a format's reader.
 * Opening a file hands its bytes to one reader, which fills in the sheet names; a range is then
 * read from that reader by the sheet's position in them. XML parts are streamed from the archive
 * through Expat into a handler, which can end the walk early by setting `stop` or `error`. Cells
 * found on the way are gathered in RangeBuilder, whose finish() lays them out as a dense rectangle
 * and hands over their text.
 */
#include "data/cells/workbook.h"

#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>

#include "base/huge_pages.h"
#include "base/os_error.h"
#include "base/white_space.h"
#include "data/cells/workbook_parts.h"
#include "data/docs/extract.h"

namespace velmoran::data::cells::workbook {

namespace {

constexpr std::array<std::string_view, 8> kErrorTexts = {"#DIV/0!", "#N/A",  "#REF!",  "#VALUE!",
                                                         "#NAME?",  "#NUM!", "#NULL!", "#DATA!"};
// Paired with kErrorTexts by index, so both lists must keep the same order and length.
constexpr std::array<ErrorCode, 8> kErrorCodes = {ErrorCode::Div0,  ErrorCode::NA,   ErrorCode::Ref,
                                                  ErrorCode::Value, ErrorCode::Name, ErrorCode::Num,
                                                  ErrorCode::Null,  ErrorCode::Data};

// A workbook file is read whole; the spreadsheet reader refuses larger files before it gets here.
constexpr std::uint64_t kMaxWorkbookBytes = 512ull * 1024 * 1024;

// Expat's names come as "namespace|local" (or "local" without a namespace).
constexpr char kNamespaceSeparator = '|';

std::string_view local_name(const XML_Char* name) {
    std::string_view full(name);
    auto bar = full.rfind(kNamespaceSeparator);
    return bar == std::string_view::npos ? full : full.substr(bar + 1);
}

// The bridge between Expat's C callbacks and the handler. The attribute views point into Expat's
// memory, which is valid only during the callback, so a handler must copy what it wants to keep.
// The parser is not owned here.
struct ExpatState {
    XML_Parser parser;
    XmlHandler* handler;
    std::vector<std::string_view> attributes;
};

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* state = static_cast<ExpatState*>(data);
    state->attributes.clear();
    for (std::size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) {
        // OpenDocument names a cell's type twice, once in the office namespace and once, for errors, in
        // LibreOffice's calcext one: the latter keeps a prefix so the two stay apart.
        std::string_view full(attrs[i]);
        if (full.find(":calcext:") != std::string_view::npos && local_name(attrs[i]) == "value-type")
            state->attributes.push_back("calcext:value-type");
        else
            state->attributes.push_back(local_name(attrs[i]));
        // The list is flat, name then value, which is the layout attribute() steps through in
        // twos.
        state->attributes.push_back(attrs[i + 1]);
    }
    state->handler->start(local_name(name), state->attributes);
    // XML_FALSE makes the stop final. XML_Parse then reports an error, so parse_xml_entry has to
    // look at `stop` to tell this from broken XML. Expat may still deliver a callback or so after
    // a stop.
    if (state->handler->stop) XML_StopParser(state->parser, XML_FALSE);
}

void on_end(void* data, const XML_Char* name) {
    auto* state = static_cast<ExpatState*>(data);
    state->handler->end(local_name(name));
    if (state->handler->stop) XML_StopParser(state->parser, XML_FALSE);
}

// Expat may split one run of text over several calls, at an entity or a line break for instance,
// so handlers have to append.
void on_text(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ExpatState*>(data);
    state->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
}

// XML entities can be declared only within a document type declaration. Stopping at its start
// means none gets defined, so a few nested ones can't expand into a huge text.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* state = static_cast<ExpatState*>(data);
    state->handler->error = "a document type declaration in a workbook part";
    state->handler->stop = true;
    XML_StopParser(state->parser, XML_FALSE);
}

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

bool has_extension(const std::filesystem::path& path, std::string_view ext) {
    return docs::file_extension(path) == ext;
}

}  // namespace

std::string_view error_text(ErrorCode code) {
    for (std::size_t i = 0; i < kErrorCodes.size(); ++i)
        if (kErrorCodes[i] == code) return kErrorTexts[i];
    return "#N/A";
}

// An unknown text gives NA, and so does an empty one; the text has to match exactly, in upper case
// and without spaces around it.
ErrorCode error_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kErrorTexts.size(); ++i)
        if (kErrorTexts[i] == text) return kErrorCodes[i];
    if (text == "#GETTING_DATA") return ErrorCode::Data;
    return ErrorCode::NA;
}

Cell number_cell(double value) {
    Cell cell;
    cell.kind = CellKind::Float;
    cell.number = value;
    return cell;
}

Cell int_cell(std::int64_t value) {
    Cell cell;
    cell.kind = CellKind::Int;
    cell.integer = value;
    return cell;
}

Cell bool_cell(bool value) {
    Cell cell;
    cell.kind = CellKind::Bool;
    cell.boolean = value;
    return cell;
}

Cell error_cell(ErrorCode code) {
    Cell cell;
    cell.kind = CellKind::Error;
    cell.error = code;
    return cell;
}

// Gives one mark for each cell format, at the same index, so a reader can look a cell's format
// number up directly. A format code the workbook defines wins over the built-in meaning of the
// same id.
std::vector<FormatMark> xf_format_marks(const std::unordered_map<std::uint32_t, FormatMark>& codes,
                                        const std::vector<std::uint32_t>& xf_format_ids) {
    std::vector<FormatMark> marks;
    marks.reserve(xf_format_ids.size());
    for (std::uint32_t id : xf_format_ids) {
        auto it = codes.find(id);
        marks.push_back(it != codes.end() ? it->second : builtin_format_mark(id));
    }
    return marks;
}

// A packed number in 32 bits. Bit 1 says the upper 30 bits are a signed integer, otherwise they
// are the top of a double whose other bits are zero; bit 0 asks for a division by 100. So 0xC0E7
// is the integer 12345 divided by 100, or 123.45, and 0x3FF00000 is the double 1.
double rk_number(std::uint32_t rk) {
    double value;
    if (rk & 0x02)
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    else
        value = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
    return rk & 0x01 ? value / 100 : value;
}

ErrorCode binary_error(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return ErrorCode::Null;
        case 0x07:
            return ErrorCode::Div0;
        case 0x0F:
            return ErrorCode::Value;
        case 0x17:
            return ErrorCode::Ref;
        case 0x1D:
            return ErrorCode::Name;
        case 0x24:
            return ErrorCode::Num;
        case 0x2B:
            return ErrorCode::Data;
        default:
            return ErrorCode::NA;
    }
}

// Only the kind changes: the serial stays in `number`, where the code that shows or converts the
// cell looks for it.
Cell serial_cell(double value, FormatMark mark) {
    Cell cell = number_cell(value);
    if (mark == FormatMark::Date) cell.kind = CellKind::DateTime;
    if (mark == FormatMark::Duration) cell.kind = CellKind::Duration;
    return cell;
}

FormatMark builtin_format_mark(std::uint32_t id) {
    // Must come before the ranges below, since 46 also lies within 45 to 47 and would be marked as
    // a date.
    if (id == 46) return FormatMark::Duration;  // [h]:mm:ss
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
        (id >= 50 && id <= 58) || (id >= 71 && id <= 81))
        return FormatMark::Date;
    return FormatMark::None;
}

// Looks for date and time letters outside quotes, escapes and brackets. "yyyy-mm-dd" is a date,
// "[h]:mm" a duration, and `0 "days"` neither, because its letters are quoted. A quote or bracket
// that is never closed ends the scan with what was found so far.
FormatMark format_code_mark(std::string_view code) {
    bool date = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            auto close = code.find('"', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // an escaped character, or the one whose width is left as space or repeated as fill
        } else if (c == '[') {
            auto close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            std::string inner(code.substr(i + 1, close - i - 1));
            for (char& ch : inner)
                ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
            // A bracket holding one repeated h, m or s, such as [hh], is elapsed time and settles
            // the answer at once. Other brackets are skipped whole, so the "d" of [Red] doesn't
            // make a number a date.
            if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
                (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's'))
                return FormatMark::Duration;
            i = close;
        } else {
            const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') date = true;
        }
    }
    return date ? FormatMark::Date : FormatMark::None;
}

// Records a cell with its place and widens the used rectangle around it. Empty cells are dropped
// first, so they neither count nor stretch the rectangle. A text cell must come from text_cell of
// the same builder, as its offset refers to that builder's text.
Result<void> RangeBuilder::put(std::uint32_t row, std::uint32_t column, const Cell& cell) {
    if (cell.kind == CellKind::Empty) return {};
    if (count_ >= kMaxRangeCells) return fail("the sheet holds too many cells");
    // Order means strictly ascending by row, then column. A second cell at the same place breaks
    // it too, which sends finish() down the path where the later cell replaces the earlier one.
    if (count_ > 0 && (row < last_row_ || (row == last_row_ && column <= last_column_))) in_order_ = false;
    last_row_ = row, last_column_ = column;
    top_ = std::min(top_, row), bottom_ = std::max(bottom_, row);
    left_ = std::min(left_, column), right_ = std::max(right_, column);
    // The first block grows as cells come, so a small sheet takes little; the later ones are made whole.
    if (blocks_.empty()) blocks_.emplace_back();
    // A full block is left alone and a new one begun, so cells already stored aren't copied again
    // as a big sheet grows.
    if (blocks_.back().size() == kBlockCells) {
        blocks_.emplace_back();
        huge_pages::reserve(blocks_.back(), kBlockCells);
    }
    blocks_.back().push_back({row, column, cell});
    ++count_;
    return {};
}

// Only stores the text and makes the cell; put() still has to place it. Since the cell holds an
// offset, it survives the text buffer growing and later moving into the range.
Cell RangeBuilder::text_cell(CellKind kind, std::string_view text) {
    Cell cell;
    cell.kind = kind;
    cell.offset = text_.size();
    cell.length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
    text_.append(text.substr(0, cell.length));
    return cell;
}

Result<Range> RangeBuilder::finish() {
    Range range;
    range.text = std::move(text_);
    if (count_ == 0) return range;
    const std::uint64_t rows = std::uint64_t{bottom_} - top_ + 1;
    const std::uint64_t columns = std::uint64_t{right_} - left_ + 1;
    // The rectangle counts, not the cells put: two cells in opposite corners of a grid of 1048576
    // rows and 16384 columns would need about 17 billion places. The check therefore comes before
    // any memory is reserved.
    if (rows * columns > kMaxRangeCells) return fail("the sheet's used range is too large");
    range.first_row = top_;
    range.first_column = left_;
    range.rows = static_cast<std::uint32_t>(rows);
    range.columns = static_cast<std::uint32_t>(columns);
    // The index within the rectangle, row by row. With top 2, left 1 and 3 columns, the cell at
    // row 4, column 2 goes to (4 - 2) * 3 + (2 - 1) = 7.
    const auto place = [&](const Placed& p) {
        return std::uint64_t{p.row - top_} * columns + (p.column - left_);
    };
    if (in_order_) {
        huge_pages::reserve(range.cells, rows * columns);
        for (auto& block : blocks_) {
            for (const auto& p : block) {
                // Fills the gap since the previous cell with default cells: after place 0, a cell
                // for place 3 first adds 1 and 2. This works only because places strictly ascend;
                // otherwise resize would cut off cells already laid out.
                range.cells.resize(place(p));
                range.cells.push_back(p.cell);
            }
            // Swapping with an empty vector frees the block's memory right away, which clear()
            // wouldn't, so the blocks shrink away while the range fills up.
            std::vector<Placed>().swap(block);
        }
        range.cells.resize(rows * columns);
    } else {
        huge_pages::reserve(range.cells, rows * columns);
        range.cells.assign(rows * columns, Cell{});
        // A later cell at the same place wins, as it does when the file is shown.
        for (auto& block : blocks_) {
            for (const auto& p : block)
                range.cells[place(p)] = p.cell;
            std::vector<Placed>().swap(block);
        }
    }
    blocks_.clear();
    count_ = 0;
    return range;
}

// The whole text has to be a number apart from white space around it: "12abc" gives nothing, and
// neither does a value too big for a double. from_chars ignores the locale, so the decimal
// separator is always a point.
std::optional<double> xml_number(std::string_view text) {
    text = white_space::trim(text);
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Stricter than xml_number: white space isn't trimmed, so " 5" gives nothing, as do "-1" and a
// value above 64 bits.
std::optional<std::uint64_t> xml_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing attribute and an empty one look alike to the caller. The view is good only as long as
// the list it came from.
std::string_view attribute(std::span<const std::string_view> attributes, std::string_view name) {
    for (std::size_t i = 0; i + 1 < attributes.size(); i += 2)
        if (attributes[i] == name) return attributes[i + 1];
    return {};
}

// Feeds the entry to Expat piece by piece as it is inflated, so the part is never held whole here.
// It succeeds when the document ends well or when the handler stopped without an error, in which
// case the rest of the part goes unchecked.
Result<void> parse_xml_entry(const zip::Archive& archive, const zip::Entry& entry, XmlHandler& handler) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
    if (!parser) return fail("out of memory");
    ExpatState state{parser.get(), &handler, {}};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    bool failed = false;
    auto read = archive.read(entry, kMaxPartBytes, [&](std::string_view piece) {
        // The callback can't end the read, so once parsing is over the remaining pieces are simply
        // ignored.
        if (failed || handler.stop) return;
        if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), XML_FALSE) ==
            XML_STATUS_ERROR)
            failed = true;
    });
    if (!read) return fail(read.error());
    // The empty last call tells Expat that the document is complete, which is how a part cut off
    // in the middle is noticed. A stopped parser must not be called again.
    if (!failed && !handler.stop && XML_Parse(parser.get(), "", 0, XML_TRUE) == XML_STATUS_ERROR)
        failed = true;
    // Comes before the Expat error, because a handler's stop also makes XML_Parse fail and would
    // hide the real reason.
    if (!handler.error.empty()) return fail("{}: {}", entry.name, handler.error);
    if (failed && !handler.stop)
        return fail("{}: {} at line {}", entry.name, XML_ErrorString(XML_GetErrorCode(parser.get())),
                    XML_GetCurrentLineNumber(parser.get()));
    return {};
}

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here rather than in the class because unique_ptr needs the complete Impl to delete it.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Format Workbook::format() const {
    return impl_->format;
}
const std::vector<std::string>& Workbook::sheet_names() const {
    return impl_->names;
}
bool Workbook::date1904() const {
    return impl_->date1904;
}

// The position of the first equal name is the index the reader gets, so a reader has to list its
// names in the order in which it counts its sheets.
Result<Range> Workbook::range(std::string_view sheet_name) const {
    auto it = std::ranges::find(impl_->names, sheet_name);
    if (it == impl_->names.end()) return fail("Worksheet '{}' not found", sheet_name);
    return impl_->range(static_cast<std::size_t>(it - impl_->names.begin()));
}

Result<Workbook> Workbook::open_bytes(std::string bytes, Format format) {
    std::unique_ptr<Impl> impl;
    switch (format) {
        case Format::Xls:
            impl = TRY(open_xls(std::move(bytes)));
            break;
        case Format::Xlsx:
            impl = TRY(open_xlsx(std::move(bytes)));
            break;
        case Format::Xlsb:
            impl = TRY(open_xlsb(std::move(bytes)));
            break;
        case Format::Ods:
            impl = TRY(open_ods(std::move(bytes)));
            break;
    }
    return Workbook(std::move(impl));
}

// Finds the format by trying the readers in turn and taking the first that accepts the bytes. Each
// takes ownership of its input, so each gets a copy of its own. The readers' separate errors are
// dropped, as none of them says which format was meant.
Result<Workbook> Workbook::open_bytes(std::string_view bytes) {
    for (Format format : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods})
        if (auto book = open_bytes(std::string(bytes), format)) return book;
    return fail("Cannot detect file format");
}

// Here the extension alone picks the reader, and a file whose content is of another format fails
// with that reader's error instead of being tried with the others.
Result<Workbook> Workbook::open(const std::filesystem::path& path) {
    Format format;
    if (has_extension(path, "xls"))
        format = Format::Xls;
    else if (has_extension(path, "xlsx") || has_extension(path, "xlsm"))
        format = Format::Xlsx;
    else if (has_extension(path, "xlsb"))
        format = Format::Xlsb;
    else if (has_extension(path, "ods"))
        format = Format::Ods;
    else
        return fail("Cannot detect file format");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
    std::string bytes;
    if (!docs::read_whole_file(path, static_cast<std::uint64_t>(st.st_size), kMaxWorkbookBytes, bytes))
        return fail(os_error_text(errno));
    return open_bytes(std::move(bytes), format);
}

}  // namespace velmoran::data::cells::workbook
