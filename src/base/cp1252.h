// cp1252.h: Windows code page 1252, the 8-bit text of Word 97 pieces and of older Excel files.
#pragma once
#include <string>
#include <string_view>

namespace velmoran::cp1252 {

// The code point of a byte. The five bytes the code page leaves unassigned (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) stand for the code points of the same value, as Windows itself maps them.
char32_t code_point(unsigned char byte);

// Appends the bytes as UTF-8.
void append_utf8(std::string& out, std::string_view bytes);

}  // namespace velmoran::cp1252
