#include "base/base64.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>

namespace velmoran::base64 {

namespace {

constexpr int digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decoding tables, one per place in a group of four: the digit's six bits shifted to where they go in
// the group's 24, or kNotDigit for a character outside the alphabet ("=" included).
constexpr std::uint32_t kNotDigit = 1u << 24;

struct Tables {
    std::array<std::array<std::uint32_t, 256>, 4> at{};
};

constexpr Tables make_tables() {
    Tables t;
    for (int c = 0; c < 256; ++c) {
        const int d = digit(static_cast<unsigned char>(c));
        for (int place = 0; place < 4; ++place)
            t.at[place][c] = d < 0 ? kNotDigit : static_cast<std::uint32_t>(d) << (18 - 6 * place);
    }
    return t;
}

constexpr Tables kTables = make_tables();

// A buffer of many pages is asked to be backed by large pages: on a virtual machine each small page's
// first touch is a costly fault, and a picture from the engine is tens of megabytes.
void advise_large(char* buffer, std::size_t size) {
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    if (size < 2 * kLargePage) return;
    const auto from = (reinterpret_cast<std::uintptr_t>(buffer) + kLargePage - 1) & ~(kLargePage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(kLargePage - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Decodes `text` (a whole number of groups, at least one) into `to`, room for text.size() / 4 * 3
// bytes. Gives the padding of the final group (0 to 2), or 3 when the text is not strict base64.
std::size_t decode_into(std::string_view text, unsigned char* to) {
    const std::size_t whole = text.size() / 4 - 1;  // the groups before the final one, which may be padded
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Each digit's bits already in their place in the group's 24; anything else sets a bit above them.
    std::uint32_t seen = 0;
    for (std::size_t g = 0; g < whole; ++g, in += 4, to += 3) {
        const std::uint32_t v = kTables.at[0][in[0]] | kTables.at[1][in[1]] | kTables.at[2][in[2]] |
                                kTables.at[3][in[3]];
        seen |= v;
        to[0] = static_cast<unsigned char>(v >> 16);
        to[1] = static_cast<unsigned char>(v >> 8);
        to[2] = static_cast<unsigned char>(v);
    }
    constexpr std::size_t kRefused = 3;
    if (seen & kNotDigit) return kRefused;

    // "=" only at the end of the final group: "xx==" or "xxx=".
    const std::size_t padding = in[3] != '=' ? 0 : in[2] == '=' ? 2 : 1;
    std::array<int, 4> d{};
    for (std::size_t j = 0; j < 4 - padding; ++j) {
        d[j] = digit(in[j]);
        if (d[j] < 0) return kRefused;
    }
    // Bits past the last whole byte must be zero, so each text decodes from exactly one spelling.
    if ((padding == 2 && (d[1] & 0xF)) || (padding == 1 && (d[2] & 0x3))) return kRefused;
    const unsigned v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    to[0] = static_cast<unsigned char>(v >> 16);
    to[1] = static_cast<unsigned char>(v >> 8);
    to[2] = static_cast<unsigned char>(v);
    return padding;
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
    if (text.empty()) return std::string();
    bool valid = false;
    std::string out;
    // Written once, never zeroed first: a large picture's bytes cost one pass over fresh pages.
    const std::size_t size = text.size() / 4 * 3;
    // The size handed to the writer may be the grown capacity (libstdc++ 12), so ours is used.
    out.resize_and_overwrite(size, [&text, &valid, size](char* buffer, std::size_t) {
        advise_large(buffer, size);
        const std::size_t padding = decode_into(text, reinterpret_cast<unsigned char*>(buffer));
        valid = padding <= 2;
        return valid ? size - padding : 0;
    });
    if (!valid) return std::nullopt;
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
