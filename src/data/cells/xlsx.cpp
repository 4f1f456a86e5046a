// xlsx.cpp: Office Open XML workbooks (xlsx, xlsm): relationships, the workbook part, shared strings,
// styles and worksheets, each streamed from its ZIP entry.
#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/white_space.h"
#include "data/cells/workbook_parts.h"

namespace velmoran::data::cells::workbook {

namespace {

// Reads an XML workbook through small handlers that collect state while a part is streamed to
// them. open_xlsx follows the package relationships to the workbook part, then loads shared
// strings and styles into an XlsxBook and lists its worksheets. XlsxBook::range later streams one
// worksheet through a SheetHandler, which looks up strings and format marks in that book, so the
// book has to be complete by then. The relationship and path helpers after the unnamed namespace
// have no XML workbook details in them and also serve the binary reader.
std::string_view after_last_slash(std::string_view text) {
    auto slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

class RelationshipsHandler : public XmlHandler {
public:
    Relationships rels;
    void start(std::string_view name, std::span<const std::string_view> a) override {
        if (name != "Relationship") return;
        rels.by_id.emplace_back(
            std::string(attribute(a, "Id")),
            Relationship{std::string(attribute(a, "Type")), std::string(attribute(a, "Target"))});
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
};

class WorkbookHandler : public XmlHandler {
public:
    struct SheetRef {
        std::string name, relationship;
    };
    // Kept in document order, which becomes the order of the book's sheets once those that aren't
    // worksheets are dropped.
    std::vector<SheetRef> sheets;
    bool date1904 = false;
    void start(std::string_view name, std::span<const std::string_view> a) override {
        if (name == "sheet")
            sheets.push_back({std::string(attribute(a, "name")), std::string(attribute(a, "id"))});
        if (name == "workbookPr") {
            auto flag = attribute(a, "date1904");
            // Both spellings of an XML boolean are accepted; a missing or different value means
            // the 1900 date system.
            date1904 = flag == "1" || flag == "true";
        }
    }
    void end(std::string_view) override {}
    void text(std::string_view) override {}
};

// Rich runs are joined; phonetic runs (rPh, the reading aids of East Asian text) are not the text.
class SharedStringsHandler : public XmlHandler {
public:
    std::string text_arena;
    // Offset and length of each string in text_arena. Offsets are used because the arena moves in
    // memory as it grows, which would leave views dangling.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> strings;
    void start(std::string_view name, std::span<const std::string_view>) override {
        if (name == "si") start_ = text_arena.size(), in_si_ = true;
        if (name == "rPh") ++phonetic_;
        if (name == "t") in_t_ = true;
    }
    void end(std::string_view name) override {
        if (name == "t") in_t_ = false;
        if (name == "rPh") --phonetic_;
        if (name == "si") {
            // An item without text is still recorded, with length 0, so that positions keep
            // matching the indexes in the cells.
            strings.emplace_back(start_, text_arena.size() - start_);
            in_si_ = false;
        }
    }
    void text(std::string_view t) override {
        // Text between the elements, such as indentation, is outside a `t` and so stays out of the
        // arena. Pieces are appended, so a string may come in several calls.
        if (in_si_ && in_t_ && phonetic_ == 0) text_arena.append(t);
    }

private:
    std::uint64_t start_ = 0;
    bool in_si_ = false, in_t_ = false;
    int phonetic_ = 0;
};

class StylesHandler : public XmlHandler {
public:
    // Format marks by numFmtId, for the formats the workbook defines itself.
    std::unordered_map<std::uint32_t, FormatMark> custom;
    std::vector<std::uint32_t> xf_format_ids;
    void start(std::string_view name, std::span<const std::string_view> a) override {
        if (name == "numFmt") {
            if (auto id = xml_unsigned(attribute(a, "numFmtId")))
                custom[static_cast<std::uint32_t>(*id)] = format_code_mark(attribute(a, "formatCode"));
        } else if (name == "cellXfs") {
            // The `xf` elements of cellStyleXfs have the same name but are not what a cell's `s`
            // counts, so only those inside cellXfs are taken.
            in_cell_xfs_ = true;
        } else if (name == "xf" && in_cell_xfs_) {
            // An entry without a readable id is stored as format 0 instead of being skipped, since
            // a cell's style is a position in this list.
            xf_format_ids.push_back(
                static_cast<std::uint32_t>(xml_unsigned(attribute(a, "numFmtId")).value_or(0)));
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs") in_cell_xfs_ = false;
    }
    void text(std::string_view) override {}

private:
    bool in_cell_xfs_ = false;
};

// "B12" -> row 11, column 1; false when it is not a cell reference.
bool parse_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& column) {
    std::size_t i = 0;
    std::uint64_t col = 0;
    // Letters are digits in base 26 without a zero: "AA" gives 1 * 26 + 1 = 27, so column 26
    // counted from zero. At most four letters are taken, which keeps the value small; a fifth is
    // left for the number parse.
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z' && i < 4)
        col = col * 26 + (ref[i++] - 'A' + 1);
    // Fails when there are no capital letters in front or nothing after them, as in "12" or "B".
    if (col == 0 || i == ref.size()) return false;
    auto r = xml_unsigned(ref.substr(i));
    if (!r || *r == 0 || *r > UINT32_MAX) return false;
    row = static_cast<std::uint32_t>(*r - 1);
    column = static_cast<std::uint32_t>(col - 1);
    return true;
}

struct XlsxBook : Workbook::Impl {
    std::string bytes;
    std::optional<zip::Archive> archive;
    std::vector<std::string> sheet_parts;
    // The handler itself is kept, since its arena and offsets are the shared string table that
    // cells look up.
    SharedStringsHandler shared;
    std::vector<FormatMark> xf_marks;
    Result<Range> range(std::size_t sheet) const override;
};

// Holds the position and the pieces of the cell being read. Nothing is stored until the closing
// `c`, because the value arrives after the attributes that say how to read it.
class SheetHandler : public XmlHandler {
public:
    SheetHandler(const XlsxBook& book) : book_(book) {}
    RangeBuilder builder;

    void start(std::string_view name, std::span<const std::string_view> a) override {
        if (name == "row") {
            auto r = xml_unsigned(attribute(a, "r"));
            // The row number is optional: without a usable one the row follows the previous `row`
            // element. The upper limit keeps both the cast and the increment below from wrapping.
            row_ = r && *r > 0 && *r <= UINT32_MAX ? static_cast<std::uint32_t>(*r - 1) : next_row_;
            next_row_ = row_ + 1;
            next_column_ = 0;
        } else if (name == "c") {
            std::uint32_t r, c;
            // A valid reference overrides the counted position. After "B1", a cell without a
            // reference lands in column 2, that is C.
            if (parse_reference(attribute(a, "r"), r, c)) {
                row_ = r;
                column_ = c;
            } else {
                column_ = next_column_;
            }
            next_column_ = column_ + 1;
            type_ = std::string(attribute(a, "t"));
            style_ = static_cast<std::uint32_t>(xml_unsigned(attribute(a, "s")).value_or(0));
            // The strings are reused from cell to cell, so whatever the last one left must go
            // before new text is appended.
            value_.clear();
            inline_.clear();
            has_value_ = false;
        } else if (name == "v") {
            in_v_ = true;
            // Set by the element and not by its text, so an empty `v` in a cell of type "str"
            // still gives an empty string.
            has_value_ = true;
        } else if (name == "is") {
            in_is_ = true;
        } else if (name == "rPh") {
            ++phonetic_;
        } else if (name == "t") {
            in_t_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "v") in_v_ = false;
        if (name == "t") in_t_ = false;
        if (name == "rPh") --phonetic_;
        // Inline text counts as a value too; without this, finish_cell would drop cells that have
        // no `v`.
        if (name == "is") in_is_ = false, has_value_ = true;
        if (name == "c") finish_cell();
    }
    void text(std::string_view t) override {
        // Appended, not assigned, so a value delivered in several pieces stays whole.
        if (in_v_) value_.append(t);
        if (in_is_ && in_t_ && phonetic_ == 0) inline_.append(t);
    }

private:
    void finish_cell() {
        // Cells that carry only a style are left out of the range.
        if (!has_value_) return;
        Cell cell;
        if (type_ == "s") {
            auto index = xml_unsigned(white_space::trim(value_));
            // An index that is no number or lies past the table drops this one cell and lets the
            // sheet go on.
            if (!index || *index >= book_.shared.strings.size()) return;
            auto [offset, length] = book_.shared.strings[*index];
            cell = builder.text_cell(CellKind::String,
                                     std::string_view(book_.shared.text_arena).substr(offset, length));
        } else if (type_ == "str") {
            cell = builder.text_cell(CellKind::String, value_);
        } else if (type_ == "inlineStr") {
            cell = builder.text_cell(CellKind::String, inline_);
        } else if (type_ == "b") {
            cell = bool_cell(white_space::trim(value_) == "1" || white_space::trim(value_) == "true");
        } else if (type_ == "e") {
            cell = error_cell(error_from_text(white_space::trim(value_)));
        } else if (type_ == "d") {
            // The ISO date stays text under its own kind; it is not turned into a serial number.
            cell = builder.text_cell(CellKind::DateTimeIso, white_space::trim(value_));
        } else {
            // Reached for a missing type as well as for any type not named above. A value that
            // doesn't parse as a number is dropped.
            auto number = xml_number(value_);
            if (!number) return;
            FormatMark mark = style_ < book_.xf_marks.size() ? book_.xf_marks[style_] : FormatMark::None;
            cell = serial_cell(*number, mark);
        }
        // The callbacks return nothing, so a failure is left in the base class's `error`, with
        // `stop` set to end the parse.
        if (auto put = builder.put(row_, column_, cell); !put) {
            error = put.error().message;
            stop = true;
        }
    }

    const XlsxBook& book_;
    std::uint32_t row_ = 0, column_ = 0, next_row_ = 0, next_column_ = 0, style_ = 0;
    std::string type_, value_, inline_;
    bool has_value_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
    int phonetic_ = 0;
};

// A missing part is an error here, so callers look up optional parts with find before they call
// it.
Result<void> parse_part(const zip::Archive& archive, std::string_view name, XmlHandler& handler) {
    const zip::Entry* entry = archive.find(name);
    if (!entry) return fail("{} is missing", name);
    return parse_xml_entry(archive, *entry, handler);
}

Result<Range> XlsxBook::range(std::size_t sheet) const {
    // Each call starts with a new handler, so no row, column or text carries over from another
    // sheet.
    SheetHandler handler(*this);
    TRY(parse_part(*archive, sheet_parts[sheet], handler));
    return handler.builder.finish();
}

}  // namespace

const Relationship* Relationships::find(std::string_view id) const {
    // The first entry wins if an id is repeated. The pointer leads into by_id and is valid only
    // while that list is alive and unchanged.
    for (const auto& [key, rel] : by_id)
        if (key == id) return &rel;
    return nullptr;
}

std::optional<std::string> Relationships::target_of(std::string_view kind, std::string_view folder) const {
    for (const auto& [key, rel] : by_id) {
        std::string_view type = rel.type;
        // Only the last segment of the type is compared, so differing prefixes before it don't
        // matter. The slash check makes it a whole segment, and the size check keeps that index
        // from wrapping.
        if (type.size() > kind.size() && type.ends_with(kind) && type[type.size() - kind.size() - 1] == '/')
            return resolve_target(folder, rel.target);
    }
    return std::nullopt;
}

std::string resolve_target(std::string_view base_folder, std::string_view target) {
    // A leading slash means the target counts from the package root; otherwise it is relative to
    // the folder, which must be empty or end in a slash.
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(base_folder) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece, which no slash follows, is handled too.
    // "xl/" with "../media/a.png" gives "media/a.png".
    for (std::size_t i = 0; i <= joined.size(); ++i) {
        if (i < joined.size() && joined[i] != '/') continue;
        std::string piece = joined.substr(start, i - start);
        start = i + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // A ".." at the root has nothing to remove and is ignored, so the result can't climb
            // out of the package.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(std::move(piece));
        }
    }
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string folder_of(std::string_view part) {
    auto slash = part.rfind('/');
    // The slash is kept so that a name can be appended directly: "xl/workbook.xml" gives "xl/",
    // and a part at the root gives an empty string.
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

Result<Relationships> read_relationships(const zip::Archive& archive, std::string_view part) {
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty name gives
    // "_rels/.rels", the relationships of the package itself.
    const std::string name = folder_of(part) + "_rels/" + std::string(after_last_slash(part)) + ".rels";
    RelationshipsHandler handler;
    // A part need not have relationships: a missing file gives an empty list, while one that fails
    // to parse is an error.
    if (const zip::Entry* entry = archive.find(name)) TRY(parse_xml_entry(archive, *entry, handler));
    return std::move(handler.rels);
}

Result<std::string> workbook_part(const zip::Archive& archive, std::string_view fallback) {
    auto root = TRY(read_relationships(archive, ""));
    // The fallback is only a guess at the usual place, so callers still have to check that the
    // part exists.
    return root.target_of("officeDocument", "").value_or(std::string(fallback));
}

Result<std::unique_ptr<Workbook::Impl>> open_xlsx(std::string bytes) {
    auto book = std::make_unique<XlsxBook>();
    book->format = Format::Xlsx;
    book->bytes = std::move(bytes);
    book->archive = TRY(zip::Archive::open(book->bytes));
    const zip::Archive& archive = *book->archive;

    const std::string part = TRY(workbook_part(archive, "xl/workbook.xml"));
    // The extension tells this format from the binary one, whose workbook part ends in ".bin".
    if (!part.ends_with(".xml") || !archive.find(part)) return fail("not an Office Open XML workbook");
    WorkbookHandler workbook;
    TRY(parse_part(archive, part, workbook));
    book->date1904 = workbook.date1904;

    const auto rels = TRY(read_relationships(archive, part));
    const std::string folder = folder_of(part);
    // Without a relationship the usual file name beside the workbook is tried, here
    // "xl/sharedStrings.xml" for a workbook in "xl/".
    const std::string shared_part =
        rels.target_of("sharedStrings", folder).value_or(folder + "sharedStrings.xml");
    const std::string styles_part = rels.target_of("styles", folder).value_or(folder + "styles.xml");
    if (archive.find(shared_part)) TRY(parse_part(archive, shared_part, book->shared));
    if (archive.find(styles_part)) {
        StylesHandler styles;
        TRY(parse_part(archive, styles_part, styles));
        // Done after the whole part is read, when both the formats and the list that refers to
        // them are complete.
        book->xf_marks = xf_format_marks(styles.custom, styles.xf_format_ids);
    }
    for (const auto& sheet : workbook.sheets) {
        const Relationship* rel = rels.find(sheet.relationship);
        // Chart sheets, dialog sheets and macro sheets hold no cells of their own.
        if (!rel || !rel->type.ends_with("/worksheet")) continue;
        // Both lists grow in the same step, because range takes its part by the sheet's position
        // in them.
        book->names.push_back(sheet.name);
        book->sheet_parts.push_back(resolve_target(folder, rel->target));
    }
    return std::unique_ptr<Workbook::Impl>(std::move(book));
}

}  // namespace velmoran::data::cells::workbook
