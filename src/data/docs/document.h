// document.h: what the document and spreadsheet readers give: pages of text and tables of cells.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/huge_pages.h"

namespace velmoran::data::docs {

// One cell. Text and Date cells hold their text in the table they belong to (a sheet of hundreds of
// megabytes then costs one allocation, not one per cell), so a cell is read through its table. Sixteen
// bytes: a number cell never has text and a text cell never a number, so the two share their place,
// and a sheet of ten million cells costs 160 MB beside its text.
struct CellValue {
    enum class Kind : std::uint8_t { Empty, Text, Number, Bool, Date };
    Kind kind = Kind::Empty;
    bool boolean = false;
    std::uint32_t length = 0;  // Text and Date: the text's length in bytes
    union {
        double number = 0;     // Number
        std::uint64_t offset;  // Text and Date: where the text starts in the table's text
    };

    static CellValue empty() { return {}; }
    static CellValue of_number(double value) {
        CellValue cell;
        cell.kind = Kind::Number;
        cell.number = value;
        return cell;
    }
    static CellValue of_bool(bool value) {
        CellValue cell;
        cell.kind = Kind::Bool;
        cell.boolean = value;
        return cell;
    }
    static CellValue of_text(Kind kind, std::uint64_t offset, std::uint32_t length) {
        CellValue cell;
        cell.kind = kind;
        cell.length = length;
        cell.offset = offset;
        return cell;
    }
};

// A table's cells row after row in one array, with where each row ends: a sheet of a million rows costs
// two allocations rather than a million, and rows keep their own widths (a delimited file's short
// lines stay short). A row is read as a span of its cells.
class CellRows {
public:
    using Row = std::span<const CellValue>;

    class iterator {
    public:
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const CellRows* rows, std::size_t index) : rows_(rows), index_(index) {}
        Row operator*() const { return (*rows_)[index_]; }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const iterator&) const = default;

    private:
        const CellRows* rows_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    Row operator[](std::size_t row) const {
        const std::size_t start = row == 0 ? 0 : ends_[row - 1];
        return Row(cells_.data() + start, ends_[row] - start);
    }
    Row front() const { return (*this)[0]; }
    Row back() const { return (*this)[size() - 1]; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
    // Every cell of every row, in order.
    std::span<const CellValue> cells() const { return cells_; }

    void push_back(std::span<const CellValue> row) {
        cells_.insert(cells_.end(), row.begin(), row.end());
        ends_.push_back(cells_.size());
    }
    // For a reader that makes a row cell by cell: the cells added since the last end_row() are one row.
    void add_cell(const CellValue& cell) { cells_.push_back(cell); }
    void end_row() { ends_.push_back(cells_.size()); }
    // The cells added since the last end_row().
    std::size_t open_row_size() const { return cells_.size() - (ends_.empty() ? 0 : ends_.back()); }
    // Large tables ask for huge pages: filling hundreds of megabytes a 4 KiB page at a time costs a
    // fault per page, which can take longer than reading the cells.
    void reserve(std::size_t rows, std::size_t cells) {
        huge_pages::reserve(ends_, rows);
        huge_pages::reserve(cells_, cells);
    }

private:
    std::vector<CellValue> cells_;
    std::vector<std::size_t> ends_;
};

class DocumentTable {
public:
    std::string name;
    CellRows rows;

    // Stores the text in this table and gives the cell that refers to it.
    CellValue text_cell(std::string_view text) { return stored(CellValue::Kind::Text, text); }
    CellValue date_cell(std::string_view text) { return stored(CellValue::Kind::Date, text); }
    // The text of a Text or Date cell of this table; empty for the other kinds.
    std::string_view text(const CellValue& cell) const {
        if (cell.kind != CellValue::Kind::Text && cell.kind != CellValue::Kind::Date) return {};
        return std::string_view(text_).substr(cell.offset, cell.length);
    }
    // For a reader that lays the cells' text out itself (a delimited file is split where it lies, with no
    // second copy): the cells' offsets and lengths refer to `text`.
    void adopt_text(std::string text) { text_ = std::move(text); }

private:
    // A single text longer than 4 GiB cannot come from a file of at most 512 MiB; it is cut, not wrapped.
    CellValue stored(CellValue::Kind kind, std::string_view text) {
        text = text.substr(0, UINT32_MAX);
        CellValue cell = CellValue::of_text(kind, text_.size(), static_cast<std::uint32_t>(text.size()));
        text_.append(text);
        return cell;
    }
    std::string text_;
};

struct PageText {
    std::optional<std::uint32_t> number;
    std::string text;
};

struct ExtractedDocument {
    std::vector<PageText> pages;
    std::vector<DocumentTable> tables;
    std::string unit = "pages";  // "slides" for PowerPoint files
};

}  // namespace velmoran::data::docs
