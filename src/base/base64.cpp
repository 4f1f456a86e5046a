#include "base/base64.h"

#include <array>

namespace velmoran::base64 {

namespace {

int digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The standard and the URL form differ only in the last two digits of the alphabet and in padding.
void encode_with(std::string& out, std::string_view bytes, const char (&alphabet)[65], bool padded) {
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (padded) out.append(3 - rest, '=');
    }
}

}  // namespace

std::optional<std::string> decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool final_group = i + 4 == text.size();
        std::array<int, 4> d{};
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const auto c = static_cast<unsigned char>(text[i + j]);
            // "=" only at the end of the final group: "xx==" or "xxx=".
            if (c == '=' && final_group && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
                d[j] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;
            d[j] = digit(c);
            if (d[j] < 0) return std::nullopt;
        }
        const unsigned v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
        // Bits past the last whole byte must be zero, so each text decodes from exactly one spelling.
        if ((padding == 2 && (d[1] & 0xF)) || (padding == 1 && (d[2] & 0x3))) return std::nullopt;
        out.push_back(static_cast<char>(v >> 16));
        if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode_to(out, bytes);
    return out;
}

void encode_to(std::string& out, std::string_view bytes) {
    encode_with(out, bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string encode_url(std::string_view bytes) {
    std::string out;
    encode_with(out, bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
    return out;
}

bool is_url_alphabet(std::string_view text) {
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

}  // namespace velmoran::base64
