// extract.h: one call from a document file on disk to its pages of text and its tables, the kind
// chosen by the file name's extension.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "data/docs/document.h"

namespace velmoran::data::docs {

// Larger files are refused before they are read: 200 MiB, exactly that still accepted.
inline constexpr std::uint64_t kMaxDocumentBytes = 200ull * 1024 * 1024;

// A PDF whose pages hold no text at all.
inline constexpr std::string_view kPdfWithoutText =
    "This PDF has no text (probably scanned pages). Save the pages as images and add those instead: they are "
    "read by a model that can see images.";

// Reads the whole file (on a blocking thread: it may take a while). The error is a sentence for the user.
Result<ExtractedDocument> extract_text(const std::filesystem::path& path);

// Reads the whole file into `out`, refusing (EFBIG) to hold more than `limit` bytes should it grow while
// it is read; `expected` sizes the buffer. False with errno set on failure.
bool read_whole_file(const std::filesystem::path& path, std::uint64_t expected, std::uint64_t limit,
                     std::string& out);

// The file name after its last dot, lower-cased; empty when there is none or the only dot leads.
std::string file_extension(const std::filesystem::path& path);
// The file name before its last dot (the whole name when that gives nothing); "document" without a name.
std::string file_stem(const std::filesystem::path& path);

}  // namespace velmoran::data::docs
