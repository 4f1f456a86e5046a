/*
 * Turns one table file into sheets of cells, choosing the path by file extension once the size is
 * checked. Delimited text is read whole, decoded to UTF-8, and split in place by a delimiter
 * judged from its first lines. Workbooks first have their inflated size measured, then are opened,
 * and each sheet's range is converted cell by cell. In both paths a text cell is an offset and a
 * length into the one text its sheet adopts, so offsets must be final when the text is handed
 * over.
 */
#include "data/cells/sheets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/cp1252.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "data/cells/dates.h"
#include "data/cells/workbook.h"
#include "data/docs/extract.h"

namespace velmoran::data::cells {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// The delimiter is judged on this many non-blank lines: enough to see a header and some rows.
constexpr std::size_t kDelimiterSample = 20;
constexpr std::array<char, 4> kDelimiters = {',', ';', '\t', '|'};

// Gives views into `text`, so they hold only while it is neither moved nor changed;
// split_delimited is done with them before it rewrites the text. Lines are cut at every line feed,
// even one inside quotes, which is good enough for a sample.
std::vector<std::string_view> sample_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size() && lines.size() < kDelimiterSample) {
        auto lf = text.find('\n', start);
        std::string_view line =
            text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!white_space::trim(line).empty()) lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::size_t field_count(std::string_view line, char delimiter) {
    std::size_t count = 1;
    bool quoted = false;
    for (char c : line) {
        // A doubled quote flips the state twice and so leaves it as it was: `"a,""b""",c` counts 2
        // fields for a comma.
        if (c == '"')
            quoted = !quoted;
        else if (c == delimiter && !quoted)
            ++count;
    }
    return count;
}

// Prefers the delimiter that splits the most sampled lines into as many fields as the first line.
// One that doesn't occur in the first line outside quotes is passed over, and a comma is the
// answer when none is left, as in a one-column file.
char choose_delimiter(std::span<const std::string_view> lines) {
    char best = ',';
    std::size_t best_score = 0;
    if (lines.empty()) return best;
    for (char candidate : kDelimiters) {
        const std::size_t first = field_count(lines[0], candidate);
        if (first < 2) continue;
        std::size_t same = 0;
        for (auto line : lines)
            same += field_count(line, candidate) == first;
        // Agreement between lines weighs 100 each and the field count breaks near ties. With 5
        // lines, commas giving 3 fields on all of them score 503, while semicolons giving 2 fields
        // on 4 of them score 402. On an equal score the earlier entry of kDelimiters stays.
        const std::size_t score = 100 * same + first;
        if (score > best_score) best = candidate, best_score = score;
    }
    return best;
}

// How many cells the text will give, judged from the sampled lines, so the cells are laid out once rather
// than copied at every doubling (which would also hold the old and the new array at once). A guess too
// small only costs those copies; one too large costs address space the cells never touch.
std::size_t expected_cells(std::string_view text, std::span<const std::string_view> lines, char delimiter) {
    std::size_t bytes = 0, fields = 0;
    for (auto line : lines) {
        bytes += line.size() + 1;
        fields += field_count(line, delimiter);
    }
    if (bytes == 0) return 0;
    const double cells_per_byte = static_cast<double>(fields) / static_cast<double>(bytes);
    // Lines of "a,b,c" hold 3 fields in 6 bytes with the line end, so a text of 6000 bytes is
    // expected to give 3000 cells; an eighth more and one on top make 3376.
    return static_cast<std::size_t>(cells_per_byte * static_cast<double>(text.size()) * 1.125) + 1;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    if (!big_endian) {
        std::string out;
        utf8::append_utf16le(out, bytes);
        return out;
    }
    // An odd last byte is dropped, since it has no partner to be swapped with.
    std::string swapped(bytes.substr(0, bytes.size() & ~std::size_t{1}));
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    std::string out;
    utf8::append_utf16le(out, swapped);
    return out;
}

// The name given here becomes the sheet's name, as delimited text carries none of its own.
Result<std::vector<Sheet>> read_delimited(const std::filesystem::path& path, std::uint64_t size,
                                          std::string name) {
    std::string bytes;
    if (!docs::read_whole_file(path, size, kMaxSpreadsheetBytes, bytes))
        return fail("Couldn't read this file: {}", os_error_text(errno));
    std::vector<Sheet> sheets;
    sheets.push_back(split_delimited(decode_delimited(std::move(bytes)), std::move(name)));
    return sheets;
}

bool is_blank_cell(const Sheet& sheet, const CellValue& cell) {
    return cell.kind == CellValue::Kind::Empty ||
           (cell.kind == CellValue::Kind::Text && white_space::trim(sheet.text(cell)).empty());
}

// The sheet has adopted the range's text, so a string cell refers to its text where it already lies.
CellValue sheet_cell(Sheet& sheet, const workbook::Cell& cell, bool date1904) {
    using workbook::CellKind;
    switch (cell.kind) {
        case CellKind::Empty:
        case CellKind::Error:
            return CellValue::empty();
        case CellKind::Int:
            return CellValue::of_number(static_cast<double>(cell.integer));
        case CellKind::Float:
        case CellKind::Duration:
            return CellValue::of_number(cell.number);
        case CellKind::String:
        case CellKind::DurationIso:
            return CellValue::of_text(CellValue::Kind::Text, cell.offset, cell.length);
        case CellKind::Bool:
            return CellValue::of_bool(cell.boolean);
        case CellKind::DateTime: {
            // A 1904 workbook counts its days from 1904-01-01; left unshifted its dates come out four
            // years and a day early. A time of day without a date (below 1) is the same in both systems
            // and stays a number, as it does in a 1900 workbook.
            const double serial = date1904 && cell.number >= 1 ? cell.number + kDate1904Offset : cell.number;
            // A serial that serial_date_text can't turn into a date stays a number rather than
            // being lost.
            if (auto text = serial_date_text(serial)) return sheet.date_cell(*text);
            return CellValue::of_number(serial);
        }
        case CellKind::DateTimeIso: {
            const CellValue as_text = CellValue::of_text(CellValue::Kind::Text, cell.offset, cell.length);
            // The text is looked up through the sheet, which works only because read_workbook
            // adopted the range's text before converting cells. A text that doesn't parse as a
            // date is kept as it was written.
            if (auto text = parse_date_text(sheet.text(as_text), true)) return sheet.date_cell(*text);
            return as_text;
        }
    }
    return CellValue::empty();
}

Result<std::vector<Sheet>> read_workbook(const std::filesystem::path& path) {
    {
        // Opened only to find out whether it can be: check_zip_size passes a path it can't open as
        // an archive, so a missing or unreadable file is reported here, with the system's reason.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return fail(os_error_text(errno));
    }
    // Has to come before the workbook is opened, as the budget is meant to be checked before any
    // reader unpacks the parts.
    TRY(check_zip_size(path));
    auto book = workbook::Workbook::open(path);
    if (!book) return fail("Couldn't open this spreadsheet: {}", book.error().message);
    std::vector<Sheet> sheets;
    for (const auto& name : book->sheet_names()) {
        auto range = book->range(name);
        // One sheet that can't be read doesn't cost the user the others; an error comes only when
        // no sheet with data is left.
        if (!range) continue;
        Sheet sheet;
        sheet.name = name;
        // From here on the cells' offsets refer to the sheet's text, and range->text must not be
        // used again.
        sheet.adopt_text(std::move(range->text));
        sheet.rows.reserve(range->rows, std::size_t{range->rows} * range->columns);
        bool any = false;
        for (std::uint32_t r = 0; r < range->rows; ++r) {
            for (std::uint32_t c = 0; c < range->columns; ++c) {
                // The range is stored row by row, so row 2, column 1 of a range 3 columns wide is
                // cell 7. The range begins at the first used row and column, so blank ones before
                // it don't appear in the sheet.
                const CellValue cell =
                    sheet_cell(sheet, range->cells[std::size_t{r} * range->columns + c], book->date1904());
                sheet.rows.add_cell(cell);
                any = any || !is_blank_cell(sheet, cell);
            }
            sheet.rows.end_row();
        }
        if (any) sheets.push_back(std::move(sheet));
    }
    if (sheets.empty()) return fail("This spreadsheet has no data");
    return sheets;
}

}  // namespace

std::string decode_delimited(std::string bytes) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The byte-order marks are tested first, since UTF-16 bytes would otherwise be taken for one
    // of the 8-bit encodings.
    if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE)
        return decode_utf16(std::string_view(bytes).substr(2), false);
    if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF)
        return decode_utf16(std::string_view(bytes).substr(2), true);
    // Removed so that the mark doesn't become part of the first column's header.
    if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) bytes.erase(0, 3);
    // The whole text has to be valid: a lone byte 0xE9, an "é" in Windows-1252, is enough to have
    // all of it read as Windows-1252.
    if (utf8::is_valid(bytes)) return bytes;
    std::string out;
    // A little room is added because characters beyond ASCII take two or three bytes in UTF-8.
    out.reserve(bytes.size() + bytes.size() / 8);
    cp1252::append_utf8(out, bytes);
    return out;
}

// Splits and unquotes in one pass with two positions in the same buffer: `i` reads and `write`
// follows it. The text `a,"b ""c""",d` shrinks to `ab "c"d`, with cells at offset 0 length 1,
// offset 1 length 5 and offset 6 length 1. Delimiters, line ends and enclosing quotes vanish; only
// offsets and lengths tell the fields apart.
Sheet split_delimited(std::string text, std::string name) {
    const auto lines = sample_lines(text);
    const char delimiter = choose_delimiter(lines);
    Sheet sheet;
    sheet.name = std::move(name);
    {
        const std::size_t cells = expected_cells(text, lines, delimiter);
        sheet.rows.reserve(
            cells / std::max<std::size_t>(1, field_count(lines.empty() ? "" : lines[0], delimiter)), cells);
    }
    // Each field is written back into the text where it lies: a field is never longer than what it was
    // read from, so the write position never passes the read position, and the cells need no second copy
    // of the file.
    char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t write = 0, field_start = 0;
    bool quoted = false, field_known_nonblank = false;
    const auto end_field = [&] {
        sheet.rows.add_cell(CellValue::of_text(CellValue::Kind::Text, field_start,
                                               static_cast<std::uint32_t>(write - field_start)));
        // The next field begins right where this one's bytes end, since nothing is written between
        // fields.
        field_start = write;
        field_known_nonblank = false;
    };
    const auto end_record = [&] {
        end_field();
        sheet.rows.end_row();
    };
    // Bytes that end a run of ordinary ones outside quotes.
    std::array<bool, 256> special{};
    for (char c : {delimiter, '"', '\n', '\r'})
        special[static_cast<unsigned char>(c)] = true;
    const auto copy = [&](std::size_t from, std::size_t count) {
        // The source and target may overlap, so this needs memmove. Until the first byte is
        // dropped both positions are equal and nothing has to be moved.
        if (write != from) std::memmove(data + write, data + from, count);
        write += count;
    };
    std::size_t i = 0;
    while (i < size) {
        if (quoted) {
            // Inside quotes only a quote has a meaning, so delimiters and line breaks up to the
            // next one are copied as text. Without a closing quote the field takes everything to
            // the end of the file.
            const void* found = std::memchr(data + i, '"', size - i);
            const std::size_t quote =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
            copy(i, quote - i);
            i = quote;
            if (i == size) break;
            // A quote as the very last byte closes the field; there is no byte after it to look
            // at.
            if (i + 1 == size) {
                ++i;
                break;
            }
            if (data[i + 1] == '"') {
                data[write++] = '"';
                i += 2;
                continue;
            }
            quoted = false;
            ++i;
            continue;  // the next character is read by the rules outside quotes
        }
        const std::size_t run = i;
        while (i < size && !special[static_cast<unsigned char>(data[i])])
            ++i;
        copy(run, i - run);
        if (i == size) break;
        const char c = data[i];
        if (c == '"') {
            // A quote opens a quoted field only when nothing but white space came before it in the
            // field. Otherwise it is an ordinary character, as in `5" pipe`. The flag remembers
            // that answer, so later quotes in the same field skip the trim.
            if (!field_known_nonblank) {
                std::string_view so_far(data + field_start, write - field_start);
                if (white_space::trim(so_far).empty()) {
                    // Drops the white space before the opening quote, so ` "x"` gives `x`.
                    write = field_start;
                    quoted = true;
                    ++i;
                    continue;
                }
                field_known_nonblank = true;
            }
            data[write++] = c;
        } else if (c == delimiter) {
            end_field();
        } else if (c == '\n') {
            end_record();
        } else {
            // A carriage return ends the record by itself, and a line feed right behind it is
            // skipped; without that, each CRLF would add an empty row.
            end_record();
            if (i + 1 < size && data[i + 1] == '\n') ++i;
        }
        ++i;
    }
    // Finishes a last line without a line end. The open row counts too, so "a," still gets its
    // empty second cell, while a text ending in a line feed adds no extra row.
    if (write > field_start || sheet.rows.open_row_size() > 0) end_record();
    // Cuts off the leftover bytes behind the last field. The cells hold offsets, not pointers, so
    // moving the text into the sheet leaves them valid.
    text.resize(write);
    sheet.adopt_text(std::move(text));
    return sheet;
}

Result<void> check_zip_size(const zip::Archive& archive) {
    std::uint64_t budget = kZipBudget;
    for (const zip::Entry& entry : archive.entries()) {
        std::uint64_t read = 0;
        // One byte above the budget is allowed so that going over can be noticed, while an entry
        // that uses it up exactly still passes. The pieces are counted and dropped; the sizes the
        // archive declares are not relied on.
        TRY(archive.read(entry, budget + 1, [&](std::string_view piece) { read += piece.size(); }));
        if (read > budget) return fail("This spreadsheet is too big to read.");
        // The budget is shared: after an entry of 1.5 GiB the remaining ones have 0.5 GiB between
        // them.
        budget -= read;
    }
    return {};
}

Result<void> check_zip_size(std::string_view bytes) {
    auto archive = zip::Archive::open(bytes);
    // An xls file is no ZIP archive, so failing to open as one is no error here; the workbook
    // reader judges the file itself.
    if (!archive) return {};
    return check_zip_size(*archive);
}

Result<void> check_zip_size(const std::filesystem::path& path) {
    auto archive = zip::Archive::open_file(path);
    if (!archive) return {};
    return check_zip_size(*archive);
}

// The size is checked before the extension and before any content is read. The file's stem names
// the sheet of a delimited file only; workbooks bring their own sheet names.
Result<std::vector<Sheet>> read_spreadsheet(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail("Couldn't open this file: {}", os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxSpreadsheetBytes)
        return fail("This file is too big ({} MB); the limit is {} MB", size / kMiB,
                    kMaxSpreadsheetBytes / kMiB);
    const std::string ext = docs::file_extension(path);
    std::string stem = path.has_filename() ? docs::file_stem(path) : std::string("data");
    if (ext == "csv" || ext == "tsv" || ext == "txt") return read_delimited(path, size, std::move(stem));
    if (ext == "xls" || ext == "ods" || ext == "xlsx" || ext == "xlsm" || ext == "xlsb")
        return read_workbook(path);
    return fail("\u201C.{}\u201D files can't be added as data; use CSV or Excel", ext);
}

}  // namespace velmoran::data::cells
