// url.cpp: serialisation of a parsed address, its getters, origin and the few setters callers need.
#include "url/url.h"

#include "url/record.h"

namespace velmoran::url {
namespace {

// An empty port means the scheme is special but has no default, as with "file".
struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Compares exactly, so the scheme must be in lower case, as the parser stores it. The pointer
// refers to a static table and never expires.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.name == scheme) return &s;
    return nullptr;
}

std::string without_tabs_and_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return find_special(scheme) != nullptr;
}

// Empty both for "file" and for schemes that are not special; use is_special_scheme() to tell them
// apart.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const SpecialScheme* s = find_special(scheme);
    return s ? s->port : std::nullopt;
}

Url UrlBuilder::build(const Record& r) {
    Url url;
    std::string& out = url.href_;
    // Only a reservation to save reallocations; a low figure costs time, not correctness, as the
    // string still grows.
    std::size_t estimate = r.scheme.size() + r.username.size() + r.password.size() + r.opaque.size() + 8;
    if (r.host) estimate += r.host->text.size();
    for (const auto& segment : r.path)
        estimate += segment.size() + 1;
    if (r.query) estimate += r.query->size() + 1;
    if (r.fragment) estimate += r.fragment->size() + 1;
    out.reserve(estimate);

    out += r.scheme;
    url.scheme_end_ = out.size();
    out.push_back(':');
    if (r.host) {
        out += "//";
        url.username_start_ = url.username_end_ = url.password_start_ = url.password_end_ = out.size();
        if (!r.username.empty() || !r.password.empty()) {
            out += r.username;
            url.username_end_ = url.password_start_ = url.password_end_ = out.size();
            if (!r.password.empty()) {
                out.push_back(':');
                url.password_start_ = out.size();
                out += r.password;
                url.password_end_ = out.size();
            }
            out.push_back('@');
        }
        url.host_start_ = out.size();
        out += r.host->text;
        url.host_end_ = out.size();
        if (r.port) out += fmt::format(":{}", *r.port);
        url.port_end_ = out.size();
        url.host_kind_ = r.host->kind;
        url.ipv4_ = r.host->ipv4;
        url.ipv6_ = r.host->ipv6;
    } else {
        // Without a host these parts all become empty ranges at the same position.
        url.username_start_ = url.username_end_ = url.password_start_ = url.password_end_ = out.size();
        url.host_start_ = url.host_end_ = url.port_end_ = out.size();
        // Without "/." a path starting with an empty segment would read back as a host.
        if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) out += "/.";
    }
    url.port_ = r.port;
    // Taken after any "/." above, so the marker is in the href but not in the path: segments ""
    // and "x" under "foo" give "foo:/.//x" with the path starting at 6.
    url.path_start_ = out.size();
    url.opaque_path_ = r.opaque_path;
    if (r.opaque_path) {
        out += r.opaque;
    } else {
        for (const auto& segment : r.path) {
            out.push_back('/');
            out += segment;
        }
    }
    if (r.query) {
        // Points at the "?" itself, as fragment_start_ does at the "#". query() and fragment()
        // skip the mark, while search() and hash() include it.
        url.query_start_ = out.size();
        out.push_back('?');
        out += *r.query;
    }
    if (r.fragment) {
        url.fragment_start_ = out.size();
        out.push_back('#');
        out += *r.fragment;
    }
    return url;
}

// The inverse of build(). Texts are taken over in their encoded form, so a reference that inherits
// them must not encode them again.
Record UrlBuilder::record_of(const Url& url) {
    Record r;
    r.set_scheme(std::string(url.scheme()));
    r.username = url.username();
    r.password = url.password();
    if (url.has_host()) r.host = Host{url.host_kind_, std::string(url.hostname()), url.ipv4_, url.ipv6_};
    r.port = url.port_;
    r.opaque_path = url.opaque_path_;
    if (url.opaque_path_) {
        r.opaque = url.pathname();
    } else {
        for (std::string_view segment : url.path_segments())
            r.path.emplace_back(segment);
    }
    if (auto q = url.query()) r.query = std::string(*q);
    if (auto f = url.fragment()) r.fragment = std::string(*f);
    return r;
}

bool Url::is_special() const {
    return is_special_scheme(scheme());
}

std::optional<std::uint32_t> Url::ipv4() const {
    if (host_kind_ != HostKind::Ipv4) return std::nullopt;
    return ipv4_;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6() const {
    if (host_kind_ != HostKind::Ipv6) return std::nullopt;
    return ipv6_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
    return port_ ? port_ : default_port(scheme());
}

// The path runs up to whichever part comes next, and a query always precedes a fragment.
std::size_t Url::path_end() const {
    if (query_start_) return *query_start_;
    if (fragment_start_) return *fragment_start_;
    return href_.size();
}

// Returns views, not copies, so they must not be used after the Url changes or is gone. "/a/"
// gives "a" and "", and "/" gives one empty segment; build() relies on those empty ones to restore
// the slashes.
std::vector<std::string_view> Url::path_segments() const {
    std::vector<std::string_view> segments;
    std::string_view path = pathname();
    if (opaque_path_ || path.empty()) return segments;
    path.remove_prefix(1);  // a hierarchical path always starts with "/"
    for (;;) {
        const std::size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        path.remove_prefix(slash + 1);
    }
}

std::optional<std::string_view> Url::query() const {
    if (!query_start_) return std::nullopt;
    return slice(*query_start_ + 1, fragment_start_ ? *fragment_start_ : href_.size());
}

std::string_view Url::search() const {
    if (!query_start_) return {};
    const std::string_view with_mark =
        slice(*query_start_, fragment_start_ ? *fragment_start_ : href_.size());
    // A lone "?" counts as empty here, whereas query() still reports a query that is present but
    // empty.
    return with_mark.size() > 1 ? with_mark : std::string_view();
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_start_) return std::nullopt;
    return slice(*fragment_start_ + 1, href_.size());
}

std::string_view Url::hash() const {
    if (!fragment_start_) return {};
    const std::string_view with_mark = slice(*fragment_start_, href_.size());
    return with_mark.size() > 1 ? with_mark : std::string_view();
}

Origin Url::origin() const {
    const std::string_view s = scheme();
    if (s == "blob") {
        // A blob address carries the origin of the address it was made from, for web schemes only.
        auto inner = parse(pathname());
        // The inner scheme is limited to http and https, so the nested origin() call cannot come
        // back to the blob branch.
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return Origin{};
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        Origin o;
        o.opaque = false;
        o.scheme = std::string(s);
        o.host = Host{host_kind_, std::string(hostname()), ipv4_, ipv6_};
        o.port = port_;
        return o;
    }
    // Every other scheme, "file" included, gets an opaque origin.
    return Origin{};
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = fmt::format("{}://{}", scheme, host.text);
    if (port) out += fmt::format(":{}", *port);
    return out;
}

// An opaque origin equals nothing, not even itself. Ports compare directly because the parser
// drops default ones.
bool Origin::same_as(const Origin& other) const {
    return !opaque && !other.opaque && scheme == other.scheme && host == other.host && port == other.port;
}

// Spaces at the very end would be trimmed if the href were parsed again, changing the path. While
// a query or fragment follows they are not at the end, so they may stay.
void Url::strip_trailing_spaces_from_opaque_path() {
    if (!opaque_path_ || query_start_ || fragment_start_) return;
    std::size_t end = href_.size();
    while (end > path_start_ && href_[end - 1] == ' ')
        --end;
    href_.resize(end);
}

void Url::set_query(std::optional<std::string_view> query) {
    const std::string fragment_part = fragment_start_ ? href_.substr(*fragment_start_) : std::string();
    // path_end() reads query_start_, so the cut has to come before the reset.
    href_.resize(path_end());
    query_start_.reset();
    if (query) {
        query_start_ = href_.size();
        href_.push_back('?');
        percent_encode_into(href_, without_tabs_and_newlines(*query),
                            is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    if (fragment_start_) {
        fragment_start_ = href_.size();
        href_ += fragment_part;
    }
    // Removing the query can leave the spaces of an opaque path exposed at the end.
    strip_trailing_spaces_from_opaque_path();
}

void Url::append_query_pairs(const FormPairs& pairs) {
    if (pairs.empty()) return;
    // An owned copy is needed because set_query() cuts href_ before it reads its argument.
    // Appending b=2 to "a=1" gives "a=1&b=2"; an absent or empty query gets no leading "&".
    std::string combined(query().value_or(std::string_view()));
    if (!combined.empty()) combined.push_back('&');
    combined += form_encode(pairs);
    // The encoded pairs hold no byte that the query set would escape again.
    set_query(combined);
}

// The fragment is the last part of href_, so cutting there moves no other offset.
void Url::set_fragment(std::optional<std::string_view> fragment) {
    href_.resize(fragment_start_ ? *fragment_start_ : href_.size());
    fragment_start_.reset();
    if (fragment) {
        fragment_start_ = href_.size();
        href_.push_back('#');
        percent_encode_into(href_, without_tabs_and_newlines(*fragment), EncodeSet::Fragment);
    }
    strip_trailing_spaces_from_opaque_path();
}

}  // namespace velmoran::url
