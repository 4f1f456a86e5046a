/*
 * Tests single characters and builds on those tests to take apart header text and judge host
 * names. The functions keep no state and depend on their arguments alone, so they can run in any
 * order and on any thread. Malformed header text gives nullopt rather than an exception. The views
 * parse_header_line returns point into the caller's line, which must outlive them, while
 * charset_of returns its own string because unescaping can change the text.
 */
#include <cstddef>
#include <cstdint>

#include "http/parse.h"

namespace velmoran::http::detail {

namespace {

// The longest label and name the DNS wire format can carry.
constexpr std::size_t kMaxLabelOctets = 63;
// Counted as text without the final dot. The wire form adds a length octet in front and the empty
// root label at the end, which makes 255.
constexpr std::size_t kMaxNameOctets = 253;

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Done by hand because std::tolower follows the locale and is undefined for negative char values.
// Bytes outside A to Z pass unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
    // outside the range, '@' giving 0x60 and '[' giving 0x7B.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_safe_header_value(std::string_view value) {
    // The explicit length keeps the NUL in the set; read as a C string, the literal would end
    // before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_header_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so "Name : x" is refused for its blank, as is a continuation line
    // that starts with one. An empty value is accepted.
    if (!is_token(name)) return std::nullopt;
    return std::pair{name, trim(line.substr(colon + 1))};
}

std::optional<int> parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(space + 1);
    if (rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2]))
        return std::nullopt;
    // A fourth character must be a space, so "HTTP/1.1 2000" is refused while "HTTP/1.1 200"
    // without a reason passes. The number itself is not range-checked.
    if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
    return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

std::optional<std::string> charset_of(std::string_view content_type) {
    // Parameters follow the media type, each after a ';'. A quoted value may itself hold ';', so the
    // walk reads one parameter at a time instead of splitting first.
    std::size_t at = content_type.find(';');
    // Each pass starts with `at` on the ';' before a parameter; every branch below leaves it on
    // the next ';' or at the end.
    while (at != std::string_view::npos && at < content_type.size()) {
        ++at;
        while (at < content_type.size() && is_blank(content_type[at]))
            ++at;
        const std::size_t name_start = at;
        while (at < content_type.size() && content_type[at] != '=' && content_type[at] != ';')
            ++at;
        std::string_view name = trim(content_type.substr(name_start, at - name_start));
        // A parameter without '=' is skipped. `at` already stands on its ';' or at the end, as the
        // loop expects.
        if (at >= content_type.size() || content_type[at] == ';') continue;
        ++at;  // the '='
        std::string value;
        if (at < content_type.size() && content_type[at] == '"') {
            ++at;
            while (at < content_type.size() && content_type[at] != '"') {
                // A backslash is dropped and the character after it taken literally, so "a\"b"
                // yields a"b and the inner quote does not end the value. An unclosed quote runs to
                // the end of the text.
                if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
                value.push_back(content_type[at++]);
            }
            // Whatever stands between the closing quote and the next ';' is ignored.
            at = content_type.find(';', at);
        } else {
            const std::size_t end = content_type.find(';', at);
            value =
                std::string(trim(content_type.substr(at, end == std::string_view::npos ? end : end - at)));
            at = end;
        }
        if (iequals(name, "charset")) {
            // The first charset parameter decides: an empty one counts as none, and later ones are
            // not looked at.
            if (value.empty()) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

bool is_unresolvable_name(std::string_view host) {
    if (host.starts_with('[')) return false;  // an IPv6 literal
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.size() > kMaxNameOctets) return true;
    std::size_t label = 0;
    for (char c : name) {
        // A dot restarts the count, so the 64th character in a row without a dot is what makes the
        // name fail.
        label = c == '.' ? 0 : label + 1;
        if (label > kMaxLabelOctets) return true;
    }
    return false;
}

bool is_loopback_host(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (iequals(host, "localhost")) return true;
    // The suffix is 10 characters long, so a longer host has something before the dot:
    // "app.localhost" passes, ".localhost" alone does not.
    if (host.size() > 10 && starts_with_ci(host.substr(host.size() - 10), ".localhost")) return true;
    if (host == "[::1]" || host == "::1") return true;
    // The URL parser writes every IPv4 form dotted-decimal, so the first octet is the text before '.'.
    if (host.starts_with("127.")) {
        int dots = 0;
        for (char c : host) {
            if (c == '.')
                ++dots;
            else if (!is_digit(c))
                return false;
        }
        return dots == 3;
    }
    return false;
}

}  // namespace velmoran::http::detail
