// xls.cpp: Excel 97-2003 workbooks: BIFF8 records in the "Workbook" stream of a compound file.
#include <bit>
#include <cstring>
#include <unordered_map>

#include "base/little_endian.h"
#include "base/utf8.h"
#include "cfb/cfb.h"
#include "data/cells/workbook_parts.h"

namespace velmoran::data::cells::workbook {

namespace {

using little_endian::u16;
using little_endian::u32;

// Opening a workbook walks the stream from its start to the first EOF record and gathers what the
// sheets depend on: their names and offsets, the shared strings and the date marks of the cell
// formats. XlsBook keeps these beside the stream itself. Its range() later jumps to one sheet's
// offset, walks the records there and hands the cells to a RangeBuilder, so a sheet is decoded
// when it is asked for, and again on a further call. Both passes step through the stream with
// Records and decode text with StringReader.
enum Record : std::uint16_t {
    kFormula = 0x0006,
    kEof = 0x000A,
    kDateMode = 0x0022,
    kFilePass = 0x002F,
    kContinue = 0x003C,
    kBoundSheet = 0x0085,
    kMulRk = 0x00BD,
    kXf = 0x00E0,
    kSst = 0x00FC,
    kLabelSst = 0x00FD,
    kNumber = 0x0203,
    kLabel = 0x0204,
    kBoolErr = 0x0205,
    kString = 0x0207,
    kRk = 0x027E,
    kFormat = 0x041E,
    kBof = 0x0809,
};

constexpr std::uint16_t kBiff8 = 0x0600;

// `data` is the body without its four-byte header. It is a view into the walked stream, so it is
// valid only as long as that stream is.
struct RecordView {
    std::uint16_t type;
    std::string_view data;
};

// Walks the records of a stream from an offset; a record cut short ends the walk.
class Records {
public:
    Records(std::string_view stream, std::size_t offset) : stream_(stream), at_(offset) {}
    bool next(RecordView& out) {
        // The offset may come straight from the file, so it is compared with the size first;
        // otherwise the unsigned subtraction would wrap and let a read past the end through.
        if (at_ > stream_.size() || stream_.size() - at_ < 4) return false;
        const std::uint16_t type = u16(stream_.data() + at_);
        const std::uint16_t size = u16(stream_.data() + at_ + 2);
        // On failure `at_` has not moved yet, so the position stays at the start of the broken
        // record.
        if (stream_.size() - at_ - 4 < size) return false;
        out = {type, stream_.substr(at_ + 4, size)};
        at_ += 4 + std::size_t{size};
        return true;
    }
    // The CONTINUE records right after the current one, joined to it; `breaks` gets where each began.
    std::string joined_with_continues(std::string_view first, std::vector<std::size_t>& breaks) {
        // A first record of 10 bytes followed by CONTINUE records of 8 and 5 gives 23 bytes and
        // the breaks 10 and 18. The result is a copy, and a StringReader made over it needs it
        // kept alive.
        std::string data(first);
        RecordView r;
        for (;;) {
            const std::size_t before = at_;
            if (!next(r)) break;
            if (r.type != kContinue) {
                // The record looked at belongs to the caller's walk, so the position goes back for
                // the next call of next() to return it.
                at_ = before;
                break;
            }
            breaks.push_back(data.size());
            data.append(r.data);
        }
        return data;
    }

private:
    std::string_view stream_;
    std::size_t at_;
};

// Reads the strings of BIFF8, whose characters may run on into a CONTINUE record that starts with a
// fresh flags byte (a string may switch between 8- and 16-bit characters there).
class StringReader {
public:
    StringReader(std::string_view data, std::vector<std::size_t> breaks = {})
        : data_(data), breaks_(std::move(breaks)) {}
    // Cannot wrap: each step that advances `pos_` is bounded by the data's size first, so `pos_`
    // never passes it.
    bool has(std::size_t n) const { return data_.size() - pos_ >= n; }
    std::size_t pos() const { return pos_; }
    bool skip(std::size_t n) {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }
    std::optional<std::uint16_t> read16() {
        if (!has(2)) return std::nullopt;
        pos_ += 2;
        return u16(data_.data() + pos_ - 2);
    }
    std::optional<std::uint32_t> read32() {
        if (!has(4)) return std::nullopt;
        pos_ += 4;
        return u32(data_.data() + pos_ - 4);
    }
    std::optional<std::uint8_t> read8() {
        if (!has(1)) return std::nullopt;
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    // A string of `count` characters after its flags byte; rich-text runs and phonetic data skipped.
    Result<std::string> characters(std::uint32_t count, bool with_extras) {
        // Bit 0x01 means 16-bit characters, 0x08 that a count of formatting runs follows, 0x04
        // that the size of a phonetic block follows. The two counts stand before the characters,
        // while the data they measure comes after them, which is why they are kept until the end.
        auto flags = read8();
        if (!flags) return fail("a string is cut short");
        std::uint16_t runs = 0;
        std::uint32_t extra = 0;
        if (with_extras && (*flags & 0x08)) runs = read16().value_or(0);
        if (with_extras && (*flags & 0x04)) extra = read32().value_or(0);
        bool wide = *flags & 0x01;
        std::string out;
        while (count > 0) {
            const std::size_t limit = next_break();
            const std::size_t width = wide ? 2 : 1;
            // Takes as many characters as fit before the next break. With 5 left, 8-bit, and 3
            // bytes before the break, it takes 3; the flags byte after the break then says how
            // wide the other 2 are.
            const std::size_t here = std::min<std::size_t>(count, (limit - pos_) / width);
            std::string_view chars = data_.substr(pos_, here * width);
            if (wide) {
                utf8::append_utf16le(out, chars);
            } else {
                // 8-bit characters are the low bytes of UTF-16 code units: Latin-1, not a code page.
                for (char c : chars)
                    utf8::append_code_point(out, static_cast<unsigned char>(c));
            }
            pos_ += here * width;
            count -= static_cast<std::uint32_t>(here);
            if (count == 0) break;
            // Characters are still owed here, so the piece must have ended exactly on a break with
            // data behind it. A 16-bit character split by a break leaves one byte over and fails
            // too.
            if (pos_ != limit || limit == data_.size()) return fail("a string is cut short");
            // Only the width bit counts in a continuation's flags byte; the run and phonetic sizes
            // were given once, at the string's start.
            wide = static_cast<std::uint8_t>(data_[pos_++]) & 0x01;
        }
        // Each formatting run takes four bytes. Skipping them leaves the reader at the next
        // string, which the shared strings rely on because they lie back to back.
        if (!skip(std::size_t{runs} * 4) || !skip(extra)) return fail("a string is cut short");
        return out;
    }

private:
    std::size_t next_break() const {
        // The breaks are in ascending order, so the first one beyond the position is the nearest.
        // The end of the data stands in when none is left.
        for (std::size_t b : breaks_)
            if (b > pos_) return b;
        return data_.size();
    }
    std::string_view data_;
    std::vector<std::size_t> breaks_;
    std::size_t pos_ = 0;
};

struct XlsBook : Workbook::Impl {
    std::string stream;
    // Runs parallel to `names`: entry i is where the BOF record of sheet i lies in `stream`.
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> shared;
    // Indexed by the format number that cell records carry, so it must keep the order of the XF
    // records.
    std::vector<FormatMark> xf_marks;

    // A format number beyond the table gives a plain number rather than an error.
    FormatMark mark(std::uint16_t xf) const { return xf < xf_marks.size() ? xf_marks[xf] : FormatMark::None; }

    // `sheet` must be an index into `names`; it is used on `offsets` without a check.
    Result<Range> range(std::size_t sheet) const override {
        RangeBuilder builder;
        Records records(stream, offsets[sheet]);
        RecordView r;
        if (!records.next(r) || r.type != kBof)
            return fail("the sheet does not begin where the workbook says");
        // The sheet's own BOF is already read, hence 1. A nested BOF raises the depth and its EOF
        // lowers it again, so the walk ends at the sheet's own EOF and not at that of an embedded
        // chart.
        int depth = 1;
        bool pending_string = false;  // a formula's text follows in a STRING record
        std::uint16_t pending_row = 0, pending_column = 0;
        while (depth > 0 && records.next(r)) {
            const char* p = r.data.data();
            const std::size_t n = r.data.size();
            if (r.type == kBof) ++depth;
            if (r.type == kEof) --depth;
            if (depth != 1) continue;  // an embedded chart's own records
            if (r.type == kString && pending_string) {
                std::vector<std::size_t> breaks;
                std::string data = records.joined_with_continues(r.data, breaks);
                StringReader reader(data, breaks);
                auto count = reader.read16();
                // A text that cannot be read leaves its cell out and does not fail the sheet.
                if (count)
                    if (auto text = reader.characters(*count, false))
                        TRY(builder.put(pending_row, pending_column,
                                        builder.text_cell(CellKind::String, *text)));
                pending_string = false;
                continue;
            }
            pending_string = false;
            // Cell records start with row, column and format number, two bytes each, so anything
            // shorter cannot be one. BOF and EOF may pass, and the length tests below keep their
            // bodies from being read too far.
            if (n < 6 && r.type != kEof && r.type != kBof) continue;
            const std::uint16_t row = n >= 6 ? u16(p) : 0, column = n >= 6 ? u16(p + 2) : 0;
            const std::uint16_t xf = n >= 6 ? u16(p + 4) : 0;
            switch (r.type) {
                case kLabelSst:
                    // An index beyond the shared strings drops the cell.
                    if (n >= 10 && u32(p + 6) < shared.size())
                        TRY(builder.put(row, column,
                                        builder.text_cell(CellKind::String, shared[u32(p + 6)])));
                    break;
                case kLabel: {
                    StringReader reader(r.data.substr(6));
                    if (auto count = reader.read16())
                        if (auto text = reader.characters(*count, false))
                            TRY(builder.put(row, column, builder.text_cell(CellKind::String, *text)));
                    break;
                }
                case kNumber:
                    if (n >= 14)
                        TRY(builder.put(
                            row, column,
                            serial_cell(std::bit_cast<double>(little_endian::u64(p + 6)), mark(xf))));
                    break;
                case kRk:
                    if (n >= 10) TRY(builder.put(row, column, serial_cell(rk_number(u32(p + 6)), mark(xf))));
                    break;
                case kMulRk:
                    // After row and column come six-byte entries, a format number and an RK value
                    // each, then two bytes for the last column. With two entries n is 18: `at`
                    // takes 4 and 10, and stops at 16 because 22 exceeds 16. n is at least 6 here,
                    // so n - 2 cannot wrap.
                    for (std::size_t at = 4, c = column; at + 6 <= n - 2; at += 6, ++c)
                        TRY(builder.put(row, static_cast<std::uint32_t>(c),
                                        serial_cell(rk_number(u32(p + at + 2)), mark(u16(p + at)))));
                    break;
                case kBoolErr:
                    // Byte 7 tells whether byte 6 is an error code or a truth value.
                    if (n >= 8)
                        TRY(builder.put(row, column,
                                        p[7] ? error_cell(binary_error(static_cast<std::uint8_t>(p[6])))
                                             : bool_cell(p[6] != 0)));
                    break;
                case kFormula: {
                    if (n < 14) break;
                    const auto* v = reinterpret_cast<const unsigned char*>(p + 6);
                    // The stored result takes eight bytes. As a double, these two top bytes would
                    // make a NaN, so they can mark a result that is not a number; the first byte
                    // then gives its kind: 0 text, 1 truth value, 2 error. Other kinds put no
                    // cell.
                    if (v[6] == 0xFF && v[7] == 0xFF) {
                        // The STRING record holds the text but no position, so the formula's place
                        // is remembered for it.
                        if (v[0] == 0) pending_string = true, pending_row = row, pending_column = column;
                        if (v[0] == 1) TRY(builder.put(row, column, bool_cell(v[2] != 0)));
                        if (v[0] == 2) TRY(builder.put(row, column, error_cell(binary_error(v[2]))));
                    } else {
                        TRY(builder.put(
                            row, column,
                            serial_cell(std::bit_cast<double>(little_endian::u64(p + 6)), mark(xf))));
                    }
                    break;
                }
                default:
                    break;
            }
        }
        return builder.finish();
    }
};

// `data` must outlive the call only, since the strings are copied into the book. Their order is
// kept because cells refer to them by position.
Result<void> read_shared_strings(std::string_view data, std::vector<std::size_t> breaks, XlsBook& book) {
    StringReader reader(data, std::move(breaks));
    if (!reader.skip(4)) return fail("the shared strings are cut short");
    // The count comes from the file, so nothing is reserved from it; the loop ends early when the
    // data runs out between strings, while a string cut in its middle is an error.
    const std::uint32_t unique = reader.read32().value_or(0);
    for (std::uint32_t i = 0; i < unique; ++i) {
        auto count = reader.read16();
        if (!count) break;
        book.shared.push_back(TRY(reader.characters(*count, true)));
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<Workbook::Impl>> open_xls(std::string bytes) {
    auto file = TRY(cfb::File::open(bytes));
    auto stream = file.read_stream("Workbook");
    if (!stream) {
        if (file.read_stream("Book")) return fail("only Excel 97 and later workbooks can be read");
        return fail("not an Excel workbook");
    }
    auto book = std::make_unique<XlsBook>();
    book->format = Format::Xls;
    // The stream moves into the book before Records takes a view of it; moving it afterwards could
    // leave the view dangling.
    book->stream = std::move(*stream);
    Records records(book->stream, 0);
    RecordView r;
    if (!records.next(r) || r.type != kBof || r.data.size() < 2 || u16(r.data.data()) != kBiff8)
        return fail("only Excel 97 and later workbooks can be read");
    std::unordered_map<std::uint32_t, FormatMark> formats;
    std::vector<std::uint32_t> xf_formats;
    // Stops at the first EOF, which closes the workbook-wide part; the sheets' own records are
    // reached later through their offsets.
    while (records.next(r) && r.type != kEof) {
        const char* p = r.data.data();
        const std::size_t n = r.data.size();
        switch (r.type) {
            case kFilePass:
                // Refused at once, because the contents of the records after this one are
                // encrypted.
                return fail("the workbook is protected by a password");
            case kDateMode:
                // Only noted here: range() hands out serial numbers as stored, so whoever turns
                // them into dates has to ask for this flag.
                if (n >= 2) book->date1904 = u16(p) == 1;
                break;
            case kBoundSheet: {
                if (n < 8) break;
                const std::uint32_t offset = u32(p);
                const auto type = static_cast<std::uint8_t>(p[5]);
                // The name follows the offset, a visibility byte and the type byte. Its length is
                // one byte here, unlike the two-byte counts of the other strings.
                StringReader reader(r.data.substr(6));
                auto count = reader.read8();
                if (!count) break;
                auto name = TRY(reader.characters(*count, false));
                // Macro sheets, chart sheets and modules hold no cells to read.
                if (type != 0) break;
                // Name and offset are added together, and only for worksheets, so that one index
                // fits both lists.
                book->names.push_back(std::move(name));
                book->offsets.push_back(offset);
                break;
            }
            case kSst: {
                std::vector<std::size_t> breaks;
                std::string data = records.joined_with_continues(r.data, breaks);
                TRY(read_shared_strings(data, std::move(breaks), *book));
                break;
            }
            case kFormat: {
                if (n < 5) break;
                StringReader reader(r.data.substr(2));
                auto count = reader.read16();
                if (!count) break;
                // An unreadable code is passed over, and its id is then looked up among the
                // built-in formats.
                if (auto code = reader.characters(*count, false)) formats[u16(p)] = format_code_mark(*code);
                break;
            }
            case kXf:
                if (n >= 4) xf_formats.push_back(u16(p + 2));
                break;
            default:
                break;
        }
    }
    // Worked out after the walk, so it does not matter whether a FORMAT record came before or
    // after the XF records that use it.
    book->xf_marks = xf_format_marks(formats, xf_formats);
    return std::unique_ptr<Workbook::Impl>(std::move(book));
}

}  // namespace velmoran::data::cells::workbook
