// Fuzzes what the HTTP client reads from a server's head: header and status lines, the charset of a
// Content-Type (and the text decoded by it), and a Location resolved against the request's address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/client.h"
#include "http/parse.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmoran;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is the head's line, the rest the body it describes.
    const std::size_t newline = input.find('\n');
    std::string_view line = input.substr(0, newline);
    std::string_view rest =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    (void)http::detail::parse_status_line(line);
    if (auto header = http::detail::parse_header_line(line)) {
        if (!http::detail::is_token(header->first)) __builtin_trap();
        http::Head head;
        head.status = 301;
        head.headers.emplace_back(header->first, header->second);
        (void)head.redirect();
    }
    (void)http::detail::charset_of(line);
    (void)http::decode_text(line, rest);

    static const auto base = url::parse("https://example.com/a/b?c#d");
    (void)url::parse(line, &*base);
    (void)http::detail::is_unresolvable_name(line);
    (void)http::detail::is_loopback_host(line);
    return 0;
}
