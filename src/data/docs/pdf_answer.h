// pdf_answer.h: the framed answer that the PDF helper writes to its standard output, and its reading.
//
// The helper is ours, but what it writes is still read as untrusted: a helper that poppler brought
// down half-way, or another program in its place, must give a clear failure and nothing else.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::data::docs {

// Every answer starts with this, so a helper that prints anything else is caught at once.
inline constexpr std::string_view kPdfAnswerMagic = "VPDFTXT1";

// Text: magic, 'T', the page count (u32 LE), the text's length (u64 LE), the text.
// Load error: magic, 'E', poppler's error code (i32 LE). Nothing may follow either.
std::string pdf_answer_text_head(std::uint32_t pages, std::uint64_t text_length);
std::string pdf_answer_error(std::int32_t code);

struct PdfAnswer {
    bool ok = false;
    std::uint32_t pages = 0;
    std::int32_t error_code = 0;
    std::size_t text_offset = 0;  // where the text starts in the answer when ok; it runs to the end
};

// The answer's parts; nothing when it is cut short, too long, of an unknown kind, or its text is not
// well-formed UTF-8.
std::optional<PdfAnswer> read_pdf_answer(std::string_view answer);

}  // namespace velmoran::data::docs
