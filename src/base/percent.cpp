// commands/documents.cpp: the stored-document commands.
#include "commands/documents.h"

#include "utf8.h"

namespace velmoran::commands::documents {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode_name_header(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            // The two characters after "%" are read as one unsigned hexadecimal number, and such a
            // number may carry a leading "+": "%+7" is the byte 7. Names have always decoded so, and
            // stored names must keep decoding the same way.
            int hi = value[i + 1] == '+' ? 0 : hex_value(value[i + 1]);
            int lo = hex_value(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(value[i]);
    }
    std::string text;
    text.reserve(bytes.size());
    utf8::append_lossy(text, bytes);
    return text;
}

}  // namespace velmoran::commands::documents
