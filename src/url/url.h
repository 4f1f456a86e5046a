// url.h: web addresses as browsers read them (the WHATWG URL Standard's parser, host parser,
// serialiser and origin), so that every check we make on an address sees what a browser will reach.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "url/form.h"

namespace velmoran::url {

enum class HostKind {
    None,    // no host at all ("mailto:x", "velmoran:/x")
    Domain,  // an ASCII domain after the IDNA mapping ("example.com", "xn--bcher-kva.example")
    Ipv4,    // a numeric IPv4 address in any form browsers accept, written back dotted-decimal
    Ipv6,    // an IPv6 literal, written back compressed in lower case inside "[" "]"
    Opaque,  // the percent-encoded host of a non-special scheme ("velmoran://open")
    Empty,   // a present but empty host ("file:///x", "velmoran:///x")
};

struct Host {
    HostKind kind = HostKind::None;
    std::string text;                     // the serialisation; IPv6 inside brackets
    std::uint32_t ipv4 = 0;               // when kind is Ipv4
    std::array<std::uint16_t, 8> ipv6{};  // when kind is Ipv6, pieces in network order

    bool operator==(const Host&) const = default;
};

// Parses a host the way the address parser does: an IPv6 literal in brackets, an opaque host when
// `opaque` (hosts of non-special schemes), otherwise a domain through the IDNA mapping, which turns
// into an IPv4 address when it ends in a number ("127.1", "0x7f.1", full-width digits).
Result<Host> parse_host(std::string_view input, bool opaque = false);

// An origin: (scheme, host, port) for http, https, ws, wss and ftp (and blob addresses that wrap
// one), opaque for everything else. Two opaque origins are never the same origin.
struct Origin {
    bool opaque = true;
    std::string scheme;
    Host host;
    std::optional<std::uint16_t> port;

    // "https://example.com:8443", or "null" when opaque.
    std::string serialize() const;
    bool same_as(const Origin& other) const;
};

class Url {
public:
    // The whole address in its normalised form: the text every other getter is a part of.
    const std::string& href() const { return href_; }

    std::string_view scheme() const { return slice(0, scheme_end_); }
    std::string_view protocol() const { return slice(0, scheme_end_ + 1); }  // "https:"
    bool is_special() const;

    std::string_view username() const { return slice(username_start_, username_end_); }
    std::string_view password() const { return slice(password_start_, password_end_); }
    bool has_credentials() const { return !username().empty() || !password().empty(); }

    HostKind host_kind() const { return host_kind_; }
    bool has_host() const { return host_kind_ != HostKind::None; }
    // The serialised host ("example.com", "127.0.0.1", "[::1]", "" when there is none).
    std::string_view hostname() const { return slice(host_start_, host_end_); }
    // The hostname followed by ":" and the port when one is written.
    std::string_view host() const { return slice(host_start_, port_end_); }
    std::optional<std::uint32_t> ipv4() const;
    std::optional<std::array<std::uint16_t, 8>> ipv6() const;

    // The written port; a scheme's default port is never kept ("https://a:443" has none).
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_default() const;

    std::string_view pathname() const { return slice(path_start_, path_end()); }
    // An opaque path is one that does not start with "/" after the scheme ("mailto:a@b").
    bool has_opaque_path() const { return opaque_path_; }
    // The segments of a hierarchical path, still percent-encoded; empty for an opaque path.
    std::vector<std::string_view> path_segments() const;

    // "?" and the query, or "" when the query is absent or empty.
    std::string_view search() const;
    std::optional<std::string_view> query() const;
    // "#" and the fragment, or "" when the fragment is absent or empty.
    std::string_view hash() const;
    std::optional<std::string_view> fragment() const;

    Origin origin() const;

    // Replaces the query: the text is percent-encoded as the parser would; nullopt removes it.
    void set_query(std::optional<std::string_view> query);
    // Appends form-encoded pairs to the query, after a "&" when it already holds something.
    void append_query_pairs(const FormPairs& pairs);
    // Replaces the fragment the same way; nullopt removes it.
    void set_fragment(std::optional<std::string_view> fragment);

    bool operator==(const Url& other) const { return href_ == other.href_; }

private:
    friend class UrlBuilder;

    std::string_view slice(std::size_t begin, std::size_t end) const {
        return std::string_view(href_).substr(begin, end - begin);
    }
    std::size_t path_end() const;
    void strip_trailing_spaces_from_opaque_path();

    std::string href_;
    std::size_t scheme_end_ = 0;  // the ":" after the scheme
    std::size_t username_start_ = 0, username_end_ = 0;
    std::size_t password_start_ = 0, password_end_ = 0;
    std::size_t host_start_ = 0, host_end_ = 0, port_end_ = 0;
    std::size_t path_start_ = 0;
    std::optional<std::size_t> query_start_;     // the "?"
    std::optional<std::size_t> fragment_start_;  // the "#"
    std::optional<std::uint16_t> port_;
    HostKind host_kind_ = HostKind::None;
    std::uint32_t ipv4_ = 0;
    std::array<std::uint16_t, 8> ipv6_{};
    bool opaque_path_ = false;
};

// Parses an absolute address, or a reference resolved against `base`. Failures are short
// lower-case phrases ("relative URL without a base", "invalid IPv4 address", ...).
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace velmoran::url
