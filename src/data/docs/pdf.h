// pdf.h: PDF text, read by a helper process of its own (velmoran-pdftext) so that a file that brings
// the PDF library down takes only the helper with it.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::data::docs {

inline constexpr std::string_view kPdfHelperName = "velmoran-pdftext";
// Any failure of the helper itself: a crash, a signal, a limit, a broken pipe, an answer it can't have
// meant.
inline constexpr std::string_view kPdfUnusualFormat = "Couldn't read this PDF (unusual format).";
// A file of 200 MiB and 10,000 pages is read in well under this on a slow machine; a helper still
// running then is stuck on a hostile file.
inline constexpr std::chrono::milliseconds kPdfReaderLimit = std::chrono::minutes(5);

struct PdfReaderSettings {
    std::filesystem::path helper;  // the helper's full path
    std::chrono::milliseconds limit = kPdfReaderLimit;
};

// The settings in use: by default the helper beside the running executable (the resource folder).
PdfReaderSettings pdf_reader_settings();
void set_pdf_reader_settings(PdfReaderSettings settings);

struct PdfText {
    std::string text;  // a form feed after every page
    std::uint32_t pages = 0;
};

// Runs one helper for this call (concurrent calls get their own), hands it the bytes and reads its
// answer. Blocks until the helper ends or the limit passes: call it on a blocking thread, never on an
// async worker. The error is "Couldn't read this PDF: ..." for a file the library refused, otherwise
// kPdfUnusualFormat.
Result<PdfText> read_pdf_text(std::string_view bytes);
Result<PdfText> read_pdf_text(std::string_view bytes, const PdfReaderSettings& settings);

// The text cut at every form feed, each piece tidied line by line; empty pieces stay, a text ending in
// a form feed gives a last empty one.
std::vector<std::string> tidy_pdf_lines(std::string_view text);

// One tidied text per page: the pieces of tidy_pdf_lines without the last one when it is empty (the
// form feed after the last page), so empty pages elsewhere keep their place.
Result<std::vector<std::string>> pdf_pages(std::string_view bytes);
Result<std::vector<std::string>> pdf_pages(std::string_view bytes, const PdfReaderSettings& settings);

}  // namespace velmoran::data::docs
