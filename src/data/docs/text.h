// text.h: reading a text file's bytes, and the line clean-up several readers share.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data/docs/document.h"

namespace velmoran::data::docs {

// The sentence for bytes that are not text (and for kinds nothing here reads).
inline constexpr std::string_view kUnreadableKind =
    "This kind of file can't be read. Text, code, PDF, Word (.doc, .docx), PowerPoint (.pptx), Excel and "
    "images work; save it in one of those formats.";

// A text file's bytes as text: refused when a zero byte shows in the first 8,192, otherwise UTF-8 with
// U+FFFD for faults and CR LF made LF (a lone CR and a byte-order mark stay).
Result<std::string> plain_text(std::string_view bytes);

// Trailing white space off every line, runs of blank lines made one empty line, the whole trimmed.
std::string tidy_lines(std::string_view text);
// The same, rewriting `text` where it lies.
void tidy_lines_in_place(std::string& text);

// One page without a number.
std::vector<PageText> single_page(std::string text);

// The number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace velmoran::data::docs
