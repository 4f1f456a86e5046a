#include "framework/channel.h"

#include <limits>

namespace velmoran::framework {

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    std::string_view digits = text.substr(kChannelPrefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked per digit, so a long run of digits cannot overflow the accumulator.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace velmoran::framework
