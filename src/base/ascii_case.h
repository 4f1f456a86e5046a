// ascii_case.h: comparing names whose case does not count for ASCII letters only (account names,
// address schemes, header-like keys); other bytes compare as they are.
#pragma once
#include <cstddef>
#include <string_view>

namespace velmoran::ascii {

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace velmoran::ascii
