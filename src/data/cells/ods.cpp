// ods.cpp: OpenDocument spreadsheets: the tables of content.xml, streamed once for the names and once
// per sheet read.
#include <algorithm>
#include <charconv>

#include "base/white_space.h"
#include "data/cells/workbook_parts.h"

namespace velmoran::data::cells::workbook {

namespace {

constexpr std::string_view kSpreadsheetMime = "application/vnd.oasis.opendocument.spreadsheet";
// The grid of the largest sheets any office suite makes. Repeats reaching beyond it are cut there, so a
// few bytes of repeat counts can never ask for billions of cells.
constexpr std::uint32_t kMaxRows = 1u << 20;
constexpr std::uint32_t kMaxColumns = 1u << 14;

// The count is optional in the file, so an empty text, a text that is no number, a zero and a
// count too big for 64 bits all read as 1, which leaves a single cell, row or space. Bigger counts
// are clamped to 32 bits here and cut further by the callers.
std::uint32_t repeat_count(std::string_view text) {
    std::uint64_t value = 1;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || value == 0) return 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

// Walks content.xml's top-level tables; the one at `wanted` (when any) has its cells collected.
class ContentHandler : public XmlHandler {
public:
    // Without an index only the names are gathered, and the walk runs to the end of the part. With
    // one, counted from 0 over the top-level tables, that table's cells go to the builder and the
    // walk stops where the table ends.
    explicit ContentHandler(std::optional<std::size_t> wanted) : wanted_(wanted) {}
    std::vector<std::string> names;
    RangeBuilder builder;

    void start(std::string_view name, std::span<const std::string_view> a) override {
        if (name == "table") {
            // Only depth 1 is a sheet. A table nested inside a cell gets no name, and the depth
            // test below passes over its rows and cells.
            if (++table_depth_ == 1) {
                // At this point names.size() is still this table's own index, so the test has to
                // come before its name is added.
                collecting_ = wanted_ && names.size() == *wanted_;
                names.emplace_back(attribute(a, "name"));
                row_ = 0;
            }
            return;
        }
        if (!collecting_ || table_depth_ != 1) return;
        // A cell's annotation holds paragraphs of its own; while one is open nothing is taken, or
        // its words would end up in the cell's text.
        if (name == "annotation") ++annotation_;
        if (annotation_) return;
        if (name == "table-row") {
            rows_repeated_ = repeat_count(attribute(a, "number-rows-repeated"));
            column_ = 0;
            row_cells_.clear();
        } else if (name == "table-cell" || name == "covered-table-cell") {
            // Covered cells take up columns too, so leaving them out would shift the rest of the
            // row to the left.
            in_cell_ = true;
            columns_repeated_ = repeat_count(attribute(a, "number-columns-repeated"));
            type_ = std::string(attribute(a, "value-type"));
            // finish_cell tests this flag before type_, so an error cell stays an error whatever
            // its plain type says.
            error_type_ = attribute(a, "calcext:value-type") == "error";
            if (type_ == "date")
                value_ = std::string(attribute(a, "date-value"));
            else if (type_ == "time")
                value_ = std::string(attribute(a, "time-value"));
            else if (type_ == "boolean")
                value_ = std::string(attribute(a, "boolean-value"));
            else if (type_ == "string")
                value_ = std::string(attribute(a, "string-value"));
            else
                value_ = std::string(attribute(a, "value"));
            has_string_value_ = type_ == "string" && !value_.empty();
            text_.clear();
            paragraphs_ = 0;
        } else if (in_cell_ && name == "p") {
            // A newline goes before each paragraph but the first: "a" and "b" give "a\nb".
            if (paragraphs_++) text_ += '\n';
            in_p_ = true;
        } else if (in_p_ && name == "s") {
            // A run of spaces is stored as one element with a count. The cap of 1024 keeps a huge
            // count from growing the text by gigabytes.
            text_.append(repeat_count(attribute(a, "c")) > 1024 ? 1024 : repeat_count(attribute(a, "c")),
                         ' ');
        } else if (in_p_ && name == "tab") {
            text_ += '\t';
        } else if (in_p_ && name == "line-break") {
            text_ += '\n';
        }
    }

    void end(std::string_view name) override {
        if (name == "table") {
            if (table_depth_-- == 1 && collecting_) {
                collecting_ = false;
                stop = true;  // the one wanted table is read
            }
            return;
        }
        if (!collecting_ || table_depth_ != 1) return;
        if (name == "annotation") {
            --annotation_;
            return;
        }
        if (annotation_) return;
        if (name == "p") in_p_ = false;
        if (name == "table-cell" || name == "covered-table-cell") finish_cell();
        if (name == "table-row") finish_row();
    }

    void text(std::string_view t) override {
        // One run of text may arrive in several pieces, so they are appended. White space between
        // elements lies outside a paragraph and is dropped.
        if (collecting_ && in_p_ && !annotation_) text_.append(t);
    }

private:
    void finish_cell() {
        in_cell_ = false;
        std::optional<Cell> cell;
        if (error_type_) {
            cell = error_cell(error_from_text(white_space::trim(text_)));
        } else if (type_ == "float" || type_ == "percentage" || type_ == "currency") {
            // A value that doesn't read as a number leaves no cell, and the place stays blank.
            if (auto number = xml_number(value_)) cell = number_cell(*number);
        } else if (type_ == "date") {
            cell = builder.text_cell(CellKind::DateTimeIso, value_);
        } else if (type_ == "time") {
            cell = builder.text_cell(CellKind::DurationIso, value_);
        } else if (type_ == "boolean") {
            cell = bool_cell(value_ == "true");
        } else if (type_ == "string") {
            // A string-value attribute wins over the paragraphs shown. The text goes into the
            // builder once; the repeats below copy only its offset and length.
            cell = builder.text_cell(CellKind::String, has_string_value_ ? value_ : text_);
        }
        // Empty cells repeat to the end of a row in every file LibreOffice writes: they only move on.
        if (cell)
            for (std::uint32_t i = 0; i < columns_repeated_ && column_ + i < kMaxColumns; ++i)
                row_cells_.emplace_back(column_ + i, *cell);
        // Added in 64 bits, because a repeat count near the 32-bit limit would wrap and move the
        // column back.
        column_ = std::min<std::uint64_t>(std::uint64_t{column_} + columns_repeated_, kMaxColumns);
    }

    void finish_row() {
        // The rows that still fit the grid: at row 1048570 a repeat of 100 leaves 6.
        const std::uint64_t rows =
            std::min<std::uint64_t>(rows_repeated_, kMaxRows - std::min(row_, kMaxRows));
        if (rows * row_cells_.size() > builder.room()) {
            // Refused before anything is laid out: a few bytes of repeat counts must not cost memory.
            error = "the sheet holds too many cells";
            stop = true;
            return;
        }
        if (!row_cells_.empty()) {
            for (std::uint32_t r = 0; r < rows_repeated_ && row_ + r < kMaxRows && !stop; ++r)
                for (const auto& [column, cell] : row_cells_)
                    if (auto put = builder.put(row_ + r, column, cell); !put) {
                        error = put.error().message;
                        stop = true;
                        break;
                    }
        }
        // Rows without cells move the position as well, so the rows after a gap keep their
        // numbers.
        row_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{row_} + rows_repeated_, kMaxRows));
    }

    std::optional<std::size_t> wanted_;
    int table_depth_ = 0, annotation_ = 0;
    bool collecting_ = false, in_cell_ = false, in_p_ = false, error_type_ = false, has_string_value_ = false;
    std::uint32_t row_ = 0, column_ = 0, rows_repeated_ = 1, columns_repeated_ = 1, paragraphs_ = 0;
    std::string type_, value_, text_;
    std::vector<std::pair<std::uint32_t, Cell>> row_cells_;
};

// The archive is opened on `bytes`, and `content` is an entry found in it. Members are destroyed
// in reverse order, so the bytes go last.
struct OdsBook : Workbook::Impl {
    std::string bytes;
    std::optional<zip::Archive> archive;
    const zip::Entry* content = nullptr;
    // Each call parses content.xml again from its start with a fresh handler, so nothing is kept
    // between sheets. The index matches `names` because the same handler counted the tables when
    // the book was opened.
    Result<Range> range(std::size_t sheet) const override {
        ContentHandler handler(sheet);
        TRY(parse_xml_entry(*archive, *content, handler));
        return handler.builder.finish();
    }
};

}  // namespace

Result<std::unique_ptr<Workbook::Impl>> open_ods(std::string bytes) {
    auto book = std::make_unique<OdsBook>();
    book->format = Format::Ods;
    book->bytes = std::move(bytes);
    book->archive = TRY(zip::Archive::open(book->bytes));
    if (const zip::Entry* mime = book->archive->find("mimetype")) {
        // One byte more than the expected type is allowed, so a longer entry can't be cut down to
        // a match. An archive without this entry goes on to the content.xml test.
        auto type = TRY(book->archive->read_all(*mime, kSpreadsheetMime.size() + 1));
        if (type != kSpreadsheetMime) return fail("not an OpenDocument spreadsheet");
    }
    book->content = book->archive->find("content.xml");
    if (!book->content) return fail("not an OpenDocument spreadsheet");
    ContentHandler names(std::nullopt);
    TRY(parse_xml_entry(*book->archive, *book->content, names));
    book->names = std::move(names.names);
    return std::unique_ptr<Workbook::Impl>(std::move(book));
}

}  // namespace velmoran::data::cells::workbook
