// percent.h: percent-decoding, and the hexadecimal digit it reads. The stored-document name decoding
// keeps the name the documents commands have always called it by, though it lives here with the decoder
// it is made of, below every module that decodes names.
#pragma once
#include <string>
#include <string_view>

namespace velmoran::percent {

// The value of one hexadecimal digit (either case), or -1 when `c` is not one.
int hex_value(char c);

// "%" followed by two hexadecimal digits becomes the byte they give; every other byte, a "%" without
// two digits after it among them, is copied. The result is bytes: it may not be UTF-8.
std::string decode(std::string_view text);

}  // namespace velmoran::percent

namespace velmoran::commands::documents {

// The file name sent in a header: percent-decoded as above, then read as UTF-8 with U+FFFD for each
// invalid sequence. "+" stays "+"; there is no other escape. Never fails.
std::string decode_name_header(std::string_view value);

}  // namespace velmoran::commands::documents
