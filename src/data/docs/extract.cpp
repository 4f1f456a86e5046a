/*
 * Turns a document on disk into pages of text and tables. The file's size is checked, its bytes
 * are read into memory, and the lower-cased extension then picks the reader; the content plays no
 * part in that choice. A reader's error ends the call at once, and a result with neither text nor
 * a table becomes an error as well. The helpers that split a file name also give the stem handed
 * to the readers that make tables.
 */
#include "data/docs/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/huge_pages.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "data/docs/json_table.h"
#include "data/docs/markup.h"
#include "data/docs/office_xml.h"
#include "data/docs/pdf.h"
#include "data/docs/text.h"
#include "data/docs/word.h"

namespace velmoran::data::docs {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

// Reads in 64 KiB pieces until read() returns 0; a short read alone does not mean the end.
// `expected` only sizes the reservation, so a file whose size changed after it was measured is
// still read to its end, within `limit`. Bytes are appended, so anything already in `out` counts
// towards `limit`.
bool read_whole_file(const std::filesystem::path& path, std::uint64_t expected, std::uint64_t limit,
                     std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    huge_pages::reserve(out, static_cast<std::size_t>(std::min(expected, limit)));
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A signal can interrupt read() before any byte arrives; that is no failure, so the read
        // is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        // The file may grow while it is read; the limit holds for what is read, too.
        if (out.size() + static_cast<std::size_t>(got) > limit) {
            // The read itself succeeded, so errno has to be set by hand: extract_text builds its
            // message from it.
            errno = EFBIG;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

std::string file_name(const std::filesystem::path& path) {
    return path.has_filename() ? utf8::lossy(path.filename().native()) : std::string();
}

}  // namespace

std::string file_extension(const std::filesystem::path& path) {
    std::string name = file_name(path);
    auto dot = name.rfind('.');
    // A leading dot starts no extension: ".profile" gives an empty one, "archive.tar.GZ" gives
    // "gz".
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string file_stem(const std::filesystem::path& path) {
    std::string name = file_name(path);
    if (name.empty()) return "document";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

Result<ExtractedDocument> extract_text(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail("Couldn't open this file: {}", os_error_text(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxDocumentBytes)
        return fail("This file is too big ({} MB); the limit is {} MB", size / kMiB,
                    kMaxDocumentBytes / kMiB);
    std::string bytes;
    if (!read_whole_file(path, size, kMaxDocumentBytes, bytes))
        return fail("Couldn't read this file: {}", os_error_text(errno));

    const std::string ext = file_extension(path);
    const std::string stem = file_stem(path);
    ExtractedDocument doc;
    if (ext == "pdf") {
        std::vector<std::string> pages = TRY(pdf_pages(bytes));
        // Checked before the empty-result rule: a PDF of scanned pages has a better way forward.
        bool any_text = false;
        // Trimmed, because a page of white space alone counts as no text here.
        for (const auto& page : pages)
            any_text = any_text || !white_space::trim(page).empty();
        if (!any_text) return fail(std::string(kPdfWithoutText));
        doc.pages.reserve(pages.size());
        // Blank pages stay in the list, so the numbers match the PDF: with page 2 of 3 blank, the
        // last is still 3.
        for (std::size_t i = 0; i < pages.size(); ++i)
            doc.pages.push_back({static_cast<std::uint32_t>(i + 1), std::move(pages[i])});
    } else if (ext == "doc") {
        doc.pages = single_page(TRY(doc_text(bytes)));
    } else if (ext == "docx") {
        auto word = TRY(read_docx(bytes, stem));
        doc.pages = single_page(std::move(word.text));
        doc.tables = std::move(word.tables);
    } else if (ext == "pptx") {
        doc.pages = slides_to_pages(TRY(office_xml_text(bytes, "a:p", OfficeParts::Slides)));
        doc.unit = "slides";
    } else if (ext == "htm" || ext == "html") {
        doc.pages = single_page(html_to_text(TRY(plain_text(bytes))));
    } else if (ext == "rtf") {
        doc.pages = single_page(rtf_to_text(TRY(plain_text(bytes))));
    } else if (ext == "json") {
        std::string text = TRY(plain_text(bytes));
        // json_table takes only a list of at least two records; any other JSON, malformed text
        // included, is kept as a page of text.
        if (auto table = json_table(text, stem))
            doc.tables.push_back(std::move(*table));
        else
            doc.pages = single_page(std::move(text));
    } else {
        doc.pages = single_page(TRY(plain_text(bytes)));
    }
    // No characters at all is the same as every page empty, which needs no count.
    bool any_text = false;
    for (const auto& page : doc.pages)
        any_text = any_text || !page.text.empty();
    // A table alone is enough: a JSON list of records leaves `pages` empty.
    if (!any_text && doc.tables.empty()) return fail("No text found in this file.");
    return doc;
}

}  // namespace velmoran::data::docs
