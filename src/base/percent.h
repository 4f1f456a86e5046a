// commands/documents.h: the stored-document commands. For now only the decoding of upload names.
#pragma once
#include <string>
#include <string_view>

namespace velmoran::commands::documents {

// Percent-decodes a name sent in a header: "%" and two hex digits give that byte, "%+" and one hex
// digit give that digit's value; any other "%" and every other character stay. The bytes are then
// read as UTF-8 with U+FFFD for each invalid sequence. Never fails.
std::string decode_name_header(std::string_view value);

}  // namespace velmoran::commands::documents
