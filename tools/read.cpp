// velmoran-cli read: one document's extraction as JSON, without a data folder or the app's lock.
#include <cerrno>
#include <ostream>
#include <string>

#include "base/os_error.h"
#include "cli.h"
#include "data/cells/sheets.h"
#include "data/cells/text_form.h"
#include "data/docs/extract.h"
#include "data/docs/passages.h"
#include "json/writer.h"

namespace velmoran::cli {

namespace {

// Writes JSON to the stream in pieces of about a megabyte, so a document of hundreds of megabytes is never
// held twice, once read and once as its reply.
class Output {
public:
    // Keeps a reference, so the stream must outlive this object. There is no destructor to write
    // what is left in the buffer: whoever fills it must call flush() at the end, or the tail of
    // the reply is lost.
    explicit Output(std::ostream& out) : out_(out) {}
    // Callers append short JSON fragments here directly. The string is emptied on a flush but
    // never replaced, so a reference taken once stays good across flushes.
    std::string& buffer() { return buffer_; }
    void text(std::string_view value) {
        // Escaping goes byte by byte and copies every byte of a multi-byte character unchanged, so any
        // cut between two bytes writes the same text.
        buffer_ += '"';
        // With the 1 MiB piece, a value of 2.5 MiB passes three times: the first two passes fill
        // the buffer and flush it, and the last half megabyte waits with the closing quote. An
        // empty value skips the loop and leaves just the two quotes.
        while (!value.empty()) {
            std::string_view piece = value.substr(0, kPiece);
            value.remove_prefix(piece.size());
            // The opening quote of this piece lands at this position, after whatever the buffer
            // already holds.
            std::size_t before = buffer_.size();
            json::write_string(buffer_, piece);
            buffer_.erase(before, 1);  // the piece's own quotes
            buffer_.pop_back();
            flush_if_full();
        }
        buffer_ += '"';
    }
    // The result of the flush is dropped here because a failed stream stays failed: the last
    // flush() of the reply reports it.
    void flush_if_full() {
        if (buffer_.size() >= kPiece) flush();
    }
    bool flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        // Emptied even when the write failed, so a broken output doesn't make the buffer grow for
        // the rest of the document.
        buffer_.clear();
        return static_cast<bool>(out_);
    }

private:
    // Both the length of a slice and the level that triggers a flush. It is no hard limit: a slice
    // is added to a buffer that may be just below it, and escapes lengthen it.
    static constexpr std::size_t kPiece = 1 << 20;
    std::ostream& out_;
    std::string buffer_;
};

// A page without a number still gets its key, with null as the value.
void write_number_or_null(std::string& out, const std::optional<std::uint32_t>& n) {
    out += n ? std::to_string(*n) : "null";
}

// `table` must be the one the cell belongs to, since text and dates are looked up through it. A
// date goes out as a string, told apart from text by its kind alone.
void write_cell(std::string& out, const data::docs::DocumentTable& table, const data::docs::CellValue& cell) {
    using Kind = data::docs::CellValue::Kind;
    switch (cell.kind) {
        case Kind::Empty:
            out += R"({"kind":"empty"})";
            return;
        case Kind::Bool:
            out += cell.boolean ? R"({"kind":"bool","value":true})" : R"({"kind":"bool","value":false})";
            return;
        case Kind::Number:
            out += R"({"kind":"number","value":)";
            json::append_f64(out, cell.number);
            out += '}';
            return;
        case Kind::Text:
        case Kind::Date:
            out += cell.kind == Kind::Text ? R"({"kind":"text","value":)" : R"({"kind":"date","value":)";
            json::write_string(out, table.text(cell));
            out += '}';
            return;
    }
}

// Serves both the sheets and a document's tables. Each row is written at its own length, so rows
// may differ in width, and a table without rows gives "rows":[].
void write_rows(Output& writer, const data::docs::DocumentTable& table) {
    std::string& out = writer.buffer();
    out += R"({"name":)";
    json::write_string(out, table.name);
    out += R"(,"rows":[)";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        if (r) out += ',';
        out += '[';
        for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
            if (c) out += ',';
            write_cell(out, table, table.rows[r][c]);
            // Checked after every cell, so a long table leaves in pieces; a single cell's text is
            // still escaped whole.
            writer.flush_if_full();
        }
        out += ']';
    }
    out += "]}";
}

// The data workspace's reading of a table file: {"sheets":[{"name":..,"rows":[[cell,..],..]},..]}.
int read_sheets(const std::string& path, Streams io) {
    auto sheets = data::cells::read_spreadsheet(path);
    if (!sheets) {
        io.err << sheets.error().message << "\n";
        return kExitRejected;
    }
    // Created only once the reading succeeded, so a rejected file leaves standard output empty.
    Output writer(io.out);
    writer.buffer() = R"({"sheets":[)";
    for (std::size_t i = 0; i < sheets->size(); ++i) {
        if (i) writer.buffer() += ',';
        write_rows(writer, (*sheets)[i]);
    }
    writer.buffer() += "]}\n";
    bool written = writer.flush();
    // The writer's flush only hands the bytes to the stream. This one pushes them on, and a
    // failure at this point, such as a full disk, turns the exit code into a rejection.
    io.out.flush();
    return written && io.out ? kExitReplied : kExitRejected;
}

// The text a chat attachment of the workbook gives the model, as it stands.
int read_text_form(const std::string& path, Streams io) {
    std::string bytes;
    if (!data::docs::read_whole_file(path, 0, data::cells::kMaxSpreadsheetBytes, bytes)) {
        io.err << "Couldn't read this file: " << os_error_text(errno) << "\n";
        return kExitRejected;
    }
    auto text = data::docs::spreadsheet_text(bytes);
    if (!text) {
        io.err << text.error().message << "\n";
        return kExitRejected;
    }
    // Written raw, with no JSON around it and no newline added.
    io.out << *text;
    io.out.flush();
    return io.out ? kExitReplied : kExitRejected;
}

}  // namespace

int read_document(std::span<const std::string> args, Streams io) {
    bool passages = false, sheets = false, text_form = false;
    std::optional<std::string> path;
    // Flags and FILE may come in any order. The first argument that doesn't start with "--" is the
    // file; a second one falls through to the usage error, as an unknown flag does.
    for (const auto& a : args) {
        if (a == "--passages")
            passages = true;
        else if (a == "--sheets")
            sheets = true;
        else if (a == "--text-form")
            text_form = true;
        else if (!path && !a.starts_with("--"))
            path = a;
        else {
            io.err << "velmoran-cli: read takes one FILE and --passages, --sheets or --text-form, not " << a
                   << "\n"
                   << usage();
            return kExitUsage;
        }
    }
    if (!path) {
        io.err << "velmoran-cli: read needs a FILE\n" << usage();
        return kExitUsage;
    }
    // Each bool counts as 0 or 1, so --passages with --sheets gives 2 and is refused, while
    // --sheets given twice still gives 1.
    if (passages + sheets + text_form > 1) {
        io.err << "velmoran-cli: read takes one of --passages, --sheets and --text-form\n" << usage();
        return kExitUsage;
    }
    if (sheets) return read_sheets(*path, io);
    if (text_form) return read_text_form(*path, io);
    auto doc = data::docs::extract_text(*path);
    if (!doc) {
        io.err << doc.error().message << "\n";
        return kExitRejected;
    }
    Output writer(io.out);
    // The same string that writer.text() appends to and flushes, so fragments added through `out`
    // keep their place between the long texts.
    std::string& out = writer.buffer();
    out = R"({"pages":[)";
    for (std::size_t i = 0; i < doc->pages.size(); ++i) {
        if (i) out += ',';
        out += R"({"number":)";
        write_number_or_null(out, doc->pages[i].number);
        out += R"(,"text":)";
        writer.text(doc->pages[i].text);
        out += '}';
    }
    out += R"(],"tables":[)";
    for (std::size_t t = 0; t < doc->tables.size(); ++t) {
        if (t) out += ',';
        write_rows(writer, doc->tables[t]);
    }
    out += R"(],"unit":)";
    json::write_string(out, doc->unit);
    // Without the flag the key is absent, not an empty list. Passages are cut from the same pages
    // and come in addition to them, so their text appears a second time in the reply.
    if (passages) {
        out += R"(,"passages":[)";
        auto cut = data::docs::split_passages(doc->pages);
        for (std::size_t i = 0; i < cut.size(); ++i) {
            if (i) out += ',';
            out += R"({"page":)";
            write_number_or_null(out, cut[i].page);
            out += R"(,"text":)";
            writer.text(cut[i].text);
            out += '}';
        }
        out += ']';
    }
    out += "}\n";
    bool written = writer.flush();
    io.out.flush();
    return written && io.out ? kExitReplied : kExitRejected;
}

}  // namespace velmoran::cli
