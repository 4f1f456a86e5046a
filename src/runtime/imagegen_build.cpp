#include "runtime/imagegen_build.h"

#include <algorithm>
#include <charconv>

namespace velmoran::imagegen {

std::optional<std::uint32_t> engine_build_number(std::string_view name) {
    constexpr std::string_view kPrefix = "sd-master-";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    std::string_view digits = name.substr(kPrefix.size());
    digits = digits.substr(0, digits.find('-'));
    // A decimal number as the usual parsers read one: a "+" may stand in front of the digits.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace velmoran::imagegen
