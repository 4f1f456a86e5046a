#include "data/docs/attachments.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/base64.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/picture_mime.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "data/cells/text_form.h"
#include "data/docs/extract.h"
#include "data/docs/names.h"
#include "data/docs/office_xml.h"
#include "data/docs/pdf.h"
#include "data/docs/text.h"
#include "data/docs/word.h"

namespace velmoran::commands::attachments {

namespace fs = std::filesystem;

namespace {

// Each kept copy goes into a folder of its own with a random name, so that two files of the same name
// never meet.
constexpr std::size_t kFileIdBytes = 12;
constexpr std::string_view kNotAFile = "This isn't a file (folders can't be attached yet).";
constexpr std::string_view kNoText = "No text found in this file.";
constexpr std::string_view kScannedPdf =
    "This PDF has no text (probably scanned pages): take screenshots of the pages and attach those for a "
    "vision model.";
constexpr std::string_view kSheetKinds[] = {"xls", "xlsx", "xlsm", "ods"};

constexpr std::string_view kCopiedKinds[] = {"csv", "pdf", "docx", "xlsx", "pptx"};

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
    for (auto item : list)
        if (item == value) return true;
    return false;
}

AttachedFile refusal(AttachedFile record, std::string sentence) {
    record.kind = "text";
    record.error = std::move(sentence);
    return record;
}

bool only_white_space(std::string_view text) {
    return white_space::trim(text).empty();
}

// The whole file, read in one piece into a text of the size its metadata gave (it may have changed
// since: whatever is there is read). The error is the system's text.
Result<std::string> read_whole(const fs::path& path, std::uint64_t size_hint) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    std::string bytes;
    std::size_t have = 0;
    int failure = 0;
    // Read straight into the text's own buffer, which is not cleared first: a picture is 25 MiB at most.
    auto fill = [&](char* data, std::size_t capacity) {
        while (have < capacity) {
            ssize_t n = ::read(fd.get(), data + have, capacity - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failure = errno;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        return have;
    };
    std::size_t capacity = static_cast<std::size_t>(size_hint);
    for (;;) {
        bytes.resize_and_overwrite(capacity, fill);
        if (failure) return fail(os_error_text(failure));
        if (have < capacity) break;
        capacity += 65536;  // the file grew since its size was read
    }
    return bytes;
}

// The byte length of the first `limit` characters, or nothing when the text has no more than that.
std::optional<std::size_t> cut_point(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
        if (chars == limit) return i;
        ++chars;
    }
    return std::nullopt;
}

}  // namespace

AttachedFile read_attachment(const fs::path& path) {
    AttachedFile record;
    record.kind = "text";
    record.name = path.has_filename() ? utf8::lossy(path.filename().native()) : "file";
    struct stat st;
    bool have_metadata = ::stat(path.c_str(), &st) == 0;
    if (have_metadata) record.size = static_cast<std::uint64_t>(st.st_size);
    if (!have_metadata || !S_ISREG(st.st_mode)) return refusal(std::move(record), std::string(kNotAFile));
    if (record.size > kMaxAttachmentBytes)
        return refusal(std::move(record),
                       fmt::format("Too large ({} MB); the limit is {} MB.", record.size / (1024 * 1024),
                                   kMaxAttachmentBytes / (1024 * 1024)));
    auto bytes = read_whole(path, record.size);
    if (!bytes) return refusal(std::move(record), fmt::format("Couldn't read it: {}", bytes.error().message));

    std::string ext = data::docs::file_extension(path);
    if (imagegen::known_picture_mime(ext)) {
        record.kind = "image";
        // The address is built once at its full size: a picture's can be 33 MiB.
        std::string url;
        const std::string_view mime = imagegen::picture_mime_type(path);
        url.reserve(std::size("data:;base64,") + mime.size() + (bytes->size() + 2) / 3 * 4);
        url.append("data:").append(mime).append(";base64,");
        base64::encode_to(url, *bytes);
        record.image = std::move(url);
        return record;
    }
    // The attachment takes the documents' text as it is: no tables, slides not cut into pages. Anything
    // without a reader of its own (csv, code, an xlsb workbook) is read as a text file.
    std::optional<std::uint32_t> pages;
    Result<std::string> text = [&]() -> Result<std::string> {
        if (ext == "pdf") {
            auto pdf = pdf_attachment_text(*bytes);
            if (!pdf) return tl::make_unexpected(std::move(pdf.error()));
            pages = pdf->pages;
            return std::move(pdf->text);
        }
        if (ext == "doc") return data::docs::doc_text(*bytes);
        if (ext == "docx")
            return data::docs::office_xml_text(*bytes, "w:p", data::docs::OfficeParts::WordDocument);
        if (ext == "pptx") return data::docs::office_xml_text(*bytes, "a:p", data::docs::OfficeParts::Slides);
        if (one_of(ext, kSheetKinds)) return data::docs::spreadsheet_text(*bytes);
        return data::docs::plain_text(*bytes);
    }();
    if (!text) return refusal(std::move(record), text.error().message);
    // Only the emptiness check looks past white space; the text itself goes on untrimmed.
    if (only_white_space(*text))
        return refusal(std::move(record), std::string(ext == "pdf" ? kScannedPdf : kNoText));
    if (auto cut = cut_point(*text, kMaxTextChars)) {
        text->resize(*cut);
        record.truncated = true;
    }
    record.pages = pages;
    record.text = std::move(*text);
    return record;
}

Result<PdfAttachmentText> pdf_attachment_text(std::string_view bytes) {
    auto pdf = TRY(data::docs::read_pdf_text(bytes));
    std::vector<std::string> pieces = data::docs::tidy_pdf_lines(pdf.text);
    std::size_t filled = 0;
    for (const auto& piece : pieces)
        if (!only_white_space(piece)) ++filled;
    PdfAttachmentText out;
    out.pages = pdf.pages;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (only_white_space(pieces[i])) continue;
        if (!out.text.empty()) out.text += "\n\n";
        // Headings count every page, blank ones too, so "[Page 3]" is the third page of the file.
        if (filled >= 2) out.text += fmt::format("[Page {}]\n", i + 1);
        out.text += pieces[i];
    }
    return out;
}

AttachedFile keep_copy(AttachedFile record, const fs::path& path, const fs::path& folder) {
    if (!one_of(data::docs::file_extension(path), kCopiedKinds) || record.error ||
        !documents::valid_document_name(record.name) || folder.is_relative())
        return record;
    std::string id = hex::random(kFileIdBytes);
    fs::path target_folder = folder / id;
    std::error_code ec;
    fs::create_directories(target_folder, ec);
    if (ec) return record;
    if (!fs::copy_file(path, target_folder / record.name, ec) || ec) return record;
    record.file_id = std::move(id);
    return record;
}

}  // namespace velmoran::commands::attachments
