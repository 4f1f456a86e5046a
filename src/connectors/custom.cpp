/*
 * Turns what is typed when a connector is added into a checked name, address or token, and derives
 * from an address the label and from the website the client metadata address. The functions keep
 * no state between calls and need no order. check_address applies is_web_address after parsing, so
 * the probe and the sign-in, which both start with it, continue only with an address that passed
 * that rule.
 */
#include "connectors/custom.h"

#include "base/white_space.h"

namespace velmoran::custom_connectors {

namespace {

constexpr std::string_view kClientMetadataPath = "oauth/client.json";

bool is_loopback_name(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

Result<std::string> check_name(std::string_view name) {
    const std::string_view trimmed = white_space::trim(name);
    // The text is UTF-8 (the JSON reader refuses anything else), so characters are counted by their
    // lead bytes. U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const auto c = static_cast<unsigned char>(trimmed[i]);
        if ((c & 0xC0) != 0x80) ++characters;
        if (c < 0x20 || c == 0x7F) return fail(std::string(kBadNameText));
        // U+0085 arrives as C2 85 and is refused, while U+00A0, C2 A0, may stand inside a name. A
        // continuation byte is at least 80, so only the upper end needs a test.
        if (c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F)
            return fail(std::string(kBadNameText));
    }
    if (characters == 0 || characters > kMaxNameCharacters) return fail(std::string(kBadNameText));
    return std::string(trimmed);
}

bool is_web_address(const url::Url& address) {
    if (!address.has_host() || address.has_credentials()) return false;
    if (address.scheme() == "https") return true;
    return address.scheme() == "http" && is_loopback_name(address.hostname());
}

Result<url::Url> check_address(std::string_view text) {
    std::string typed(white_space::trim(text));
    if (typed.find("://") == std::string::npos) typed.insert(0, "https://");
    auto parsed = url::parse(typed);
    if (!parsed) return fail(std::string(kNotAnAddressText));
    parsed->set_fragment(std::nullopt);
    if (!is_web_address(*parsed)) return fail(std::string(kNotAllowedAddressText));
    return std::move(*parsed);
}

std::string_view without_bearer(std::string_view pasted) {
    constexpr std::string_view kBearer = "Bearer ";
    std::string_view token = white_space::trim_start(pasted);
    while (token.starts_with(kBearer))
        token.remove_prefix(kBearer.size());
    return white_space::trim(token);
}

std::string server_label(const url::Url& address) {
    std::string label = address.has_host() ? std::string(address.hostname()) : std::string("server");
    if (auto port = address.port()) label += ":" + std::to_string(*port);
    return label;
}

std::optional<std::string> client_metadata_url(const account::Website& site) {
    auto address = account::website_url(site, kClientMetadataPath);
    if (!address) return std::nullopt;
    auto parsed = url::parse(*address);
    if (!parsed || parsed->scheme() != "https") return std::nullopt;
    return parsed->href();
}

}  // namespace velmoran::custom_connectors
