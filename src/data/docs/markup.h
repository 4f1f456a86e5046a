// markup.h: web pages (.htm, .html) and Rich Text Format (.rtf) as plain text, by two small scanners
// (no parser for either): scripts, styles and markup dropped, block elements and paragraphs as lines.
#pragma once
#include <string>
#include <string_view>

namespace velmoran::data::docs {

// Never fails. Table cells become " | "; character references are decoded.
std::string html_to_text(std::string_view html);

// Never fails. Font, colour and style tables, pictures, document information, headers and footers are
// left out; "\'hh" is decoded through the document's code page and "\uN" gives its character.
std::string rtf_to_text(std::string_view rtf);

}  // namespace velmoran::data::docs
