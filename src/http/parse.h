// http/parse.h: the small parsers the client runs on what a server sends (header lines, the status
// line, the charset of a Content-Type) and the checks it makes on addresses before anything is sent.
// Internal to the http module; the fuzz target reaches them directly.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmoran::http::detail {

// "Name: value" without its line end; nullopt for a line that is not a header (no colon, an empty or
// malformed name). The value loses its surrounding blanks.
std::optional<std::pair<std::string_view, std::string_view>> parse_header_line(std::string_view line);

// The status of "HTTP/1.1 200 OK" or "HTTP/2 404"; nullopt when the line is not a status line.
std::optional<int> parse_status_line(std::string_view line);

// The charset parameter of a Content-Type value, unquoted; nullopt when there is none.
std::optional<std::string> charset_of(std::string_view content_type);

// Whether `name` may stand as a header name, or `method` as a method: an HTTP token.
bool is_token(std::string_view text);
// Whether a header value can be sent as it is: no CR, LF or NUL, which would end the line early.
bool is_safe_header_value(std::string_view value);

// A host name that no resolver can answer: a label longer than 63 octets or a name longer than 253.
// Refused before sending so that such a name never leaves the machine as a query.
bool is_unresolvable_name(std::string_view host);

// localhost (and names under it), 127.0.0.0/8 and ::1, as the URL parser writes hosts; never proxied.
bool is_loopback_host(std::string_view host);

// ASCII-case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);

}  // namespace velmoran::http::detail
