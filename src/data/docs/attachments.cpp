#include "data/docs/attachments.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/base64.h"
#include "base/hex.h"
#include "base/picture_mime.h"
#include "base/utf8.h"
#include "data/docs/extract.h"
#include "data/docs/names.h"
#include "data/docs/office_xml.h"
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

// Kinds whose readers are not part of the app yet.
constexpr std::string_view kUnreadKinds[] = {"pdf", "xls", "xlsx", "xlsm", "ods"};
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
    for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
        UChar32 c;
        U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
        if (!u_isUWhiteSpace(c)) return false;
    }
    return true;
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
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof())
        return refusal(std::move(record), fmt::format("Couldn't read it: {}", std::strerror(errno)));

    std::string ext = data::docs::file_extension(path);
    if (imagegen::known_picture_mime(ext)) {
        record.kind = "image";
        record.image = fmt::format("data:{};base64,{}", imagegen::picture_mime_type(path), base64::encode(bytes));
        return record;
    }
    if (one_of(ext, kUnreadKinds))
        return refusal(std::move(record), fmt::format(".{} files can't be read yet.", ext));
    // The attachment takes the documents' text as it is: no tables, slides not cut into pages.
    Result<std::string> text =
        ext == "doc"    ? data::docs::doc_text(bytes)
        : ext == "docx" ? data::docs::office_xml_text(bytes, "w:p", data::docs::OfficeParts::WordDocument)
        : ext == "pptx" ? data::docs::office_xml_text(bytes, "a:p", data::docs::OfficeParts::Slides)
                        : data::docs::plain_text(bytes);
    if (!text) return refusal(std::move(record), text.error().message);
    if (only_white_space(*text)) return refusal(std::move(record), std::string(kNoText));
    if (auto cut = cut_point(*text, kMaxTextChars)) {
        text->resize(*cut);
        record.truncated = true;
    }
    record.text = std::move(*text);
    return record;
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
