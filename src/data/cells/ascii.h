// ascii.h: the small ASCII tests the cell readers share. Spreadsheet texts compare month names, codes
// and markers in ASCII only; letters of other scripts are never folded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::data::cells::ascii {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

inline bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An unsigned decimal number of ASCII digits only; nothing when it is empty, holds anything else or
// does not fit in 64 bits.
inline std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace velmoran::data::cells::ascii
