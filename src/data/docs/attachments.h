// attachments.h: files attached to a message, read into an AttachedFile record, with a copy kept of
// document and table files so the chat can refer to them later. The attachment commands' own names stay,
// but the reading is here with the other document readers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"

namespace velmoran::commands::attachments {

// Larger files are refused: 25 MiB, exactly that still accepted.
inline constexpr std::uint64_t kMaxAttachmentBytes = 25ull * 1024 * 1024;
// The text of one attachment is cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxTextChars = 400'000;
// A drop or a pick handles this many paths; later ones get no record.
inline constexpr std::size_t kMaxFiles = 10;

struct AttachedFile {
    std::string name;
    std::string kind;  // "image" or "text"
    std::uint64_t size = 0;
    std::optional<std::string> text;
    std::optional<std::string> image;  // a data address
    bool truncated = false;
    std::optional<std::string> error;
    std::optional<std::string> file_id;
    std::optional<std::uint32_t> pages;
};

// Never fails: a file that can't be attached gives a record with `error` set. The kind comes from the
// lower-cased extension alone: pictures become data addresses, pdf, doc, docx, pptx and the workbooks
// (xls, xlsx, xlsm, ods) go through their readers, everything else is read as a text file. Blocks (a PDF
// is read by a helper process): call it on a blocking thread.
AttachedFile read_attachment(const std::filesystem::path& path);

struct PdfAttachmentText {
    std::string text;
    std::uint32_t pages = 0;
};

// The pages that hold text, tidied and joined by a blank line; each under "[Page {n}]" ({n} counting
// every page) when two or more hold text. The error is the PDF reader's sentence.
Result<PdfAttachmentText> pdf_attachment_text(std::string_view bytes);

// Keeps a copy of a csv, pdf, docx, xlsx or pptx file in a new folder "<24 hex digits>" of `folder`
// and sets `fileId`; any other record, or a failure, comes back unchanged. A relative `folder` (the
// data folder was unknown) keeps no copy: it would land in whatever the working folder is.
AttachedFile keep_copy(AttachedFile record, const std::filesystem::path& path,
                       const std::filesystem::path& folder);

}  // namespace velmoran::commands::attachments

template <>
struct velmoran::json::Describe<velmoran::commands::attachments::AttachedFile> {
    using T = velmoran::commands::attachments::AttachedFile;
    static constexpr auto record = json::record<T>(
        "AttachedFile", json::field("name", &T::name), json::field("kind", &T::kind),
        json::field("size", &T::size), json::optional("text", &T::text), json::optional("image", &T::image),
        json::field("truncated", &T::truncated), json::optional("error", &T::error),
        json::optional("fileId", &T::file_id), json::optional("pages", &T::pages));
};
