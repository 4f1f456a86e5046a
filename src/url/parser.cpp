// parser.cpp: the basic URL parser of the URL Standard, as one state machine over the input's bytes.
//
// Working on bytes rather than code points is exact here: every byte of a multi-byte UTF-8 character
// is 0x80 or above, the machine only ever branches on ASCII, and every percent-encode set holds
// all non-ASCII bytes. Input that is not UTF-8 is first repaired with U+FFFD, as a browser's string
// conversion would.
#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "url/form.h"
#include "url/record.h"
#include "url/url.h"

namespace velmoran::url {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kInvalidPort = "invalid port number";

// End of input travels through the machine as one more character. Bytes arrive as unsigned values
// from 0 to 255, so -1 cannot be mistaken for a real byte such as 0xFF.
constexpr int kEof = -1;
constexpr std::uint32_t kMaxPort = 65535;

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Takes an int so that kEof can be tested like a byte and simply give false. Fixed ranges also
// keep the answer independent of the C locale.
bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(int c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Folds `text` alone, so `lower` must already be in lower case; an upper-case letter there would
// never match.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

// An encoded dot counts as a dot in either hex case, so "/a/%2E/b" loses its middle segment just
// as "/a/./b" does.
bool is_single_dot(std::string_view s) {
    return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter pair must fill a whole segment: "C:", "C|/x" and "C:?q" pass, but "C:x" does not,
// because its third byte ends nothing.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Tabs and newlines anywhere, and controls or spaces at either end, are not part of an address.
std::string clean_input(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would be trimmed as if they were controls.
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned.push_back(input[i]);
    if (!utf8::is_valid(cleaned)) return utf8::lossy(cleaned);
    return cleaned;
}

// Runs one parse. Each handler receives the current byte, may store text in buffer_ or url_, picks
// the next state_, and may move pointer_ back to have a byte read again or forward to skip one. A
// Parser is good for a single run(), since that moves url_ out and leaves the flags set.
class Parser {
public:
    // `base` is borrowed and may be null; it must stay alive until run() has returned.
    Parser(std::string input, const Record* base) : input_(std::move(input)), base_(base) {}

    // Feeds the bytes to step() in turn, then kEof once the pointer reaches the end. TRY hands the
    // first failure straight back to the caller.
    Result<Record> run() {
        const auto size = static_cast<std::ptrdiff_t>(input_.size());
        for (pointer_ = 0;; ++pointer_) {
            const int c = pointer_ < size ? static_cast<unsigned char>(input_[pointer_]) : kEof;
            TRY(step(c));
            // Tested after the step, not before, so that the state active at the end sees kEof and
            // can flush its buffer. If that handler moved the pointer back, the test is false and
            // the next state gets the end of input too.
            if (pointer_ >= size) break;
        }
        return std::move(url_);
    }

private:
    Result<void> step(int c) {
        switch (state_) {
            case State::SchemeStart:
                return scheme_start(c);
            case State::Scheme:
                return scheme(c);
            case State::NoScheme:
                return no_scheme(c);
            case State::SpecialRelativeOrAuthority:
                return special_relative_or_authority(c);
            case State::PathOrAuthority:
                return path_or_authority(c);
            case State::Relative:
                return relative(c);
            case State::RelativeSlash:
                return relative_slash(c);
            case State::SpecialAuthoritySlashes:
                return special_authority_slashes(c);
            case State::SpecialAuthorityIgnoreSlashes:
                return special_authority_ignore_slashes(c);
            case State::Authority:
                return authority(c);
            case State::Host:
                return host(c);
            case State::Port:
                return port(c);
            case State::File:
                return file(c);
            case State::FileSlash:
                return file_slash(c);
            case State::FileHost:
                return file_host(c);
            case State::PathStart:
                return path_start(c);
            case State::Path:
                return path(c);
            case State::OpaquePath:
                return opaque_path(c);
            case State::Query:
                return query(c);
            case State::Fragment:
                return fragment(c);
        }
        return {};
    }

    // The bytes after the current one, used as lookahead. At the end of input `next` is size + 1,
    // where substr would throw, so the result is an empty view instead.
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    std::string_view from_pointer() const {
        const auto here = static_cast<std::size_t>(pointer_);
        return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
    }
    // The characters that end an authority, a host or a port.
    bool ends_authority(int c) const {
        return c == kEof || c == '/' || c == '?' || c == '#' || (url_.special && c == '\\');
    }
    // A backslash separates like "/" in special schemes only. This reads url_.special, so the
    // scheme must be set on url_ before it is called.
    bool is_slash(int c) const { return c == '/' || (url_.special && c == '\\'); }

    void shorten_path() {
        auto& path = url_.path;
        if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    void copy_base_authority() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    // Moves to `next` and hands it the current character again.
    void reconsume(State next) {
        state_ = next;
        --pointer_;
    }

    void start_query() {
        url_.query.emplace();
        state_ = State::Query;
    }
    void start_fragment() {
        url_.fragment.emplace();
        state_ = State::Fragment;
    }

    Result<void> scheme_start(int c) {
        if (is_ascii_alpha(c)) {
            buffer_.push_back(ascii_lower(c));
            state_ = State::Scheme;
        } else {
            reconsume(State::NoScheme);
        }
        return {};
    }

    // Collects the scheme in lower case, starting from the letter scheme_start() left in the
    // buffer. At ":" the scheme decides which kind of address follows.
    Result<void> scheme(int c) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_.push_back(ascii_lower(c));
            return {};
        }
        if (c != ':') {
            // Not a scheme after all: read the whole input again as a reference.
            buffer_.clear();
            state_ = State::NoScheme;
            // The loop's increment turns -1 into 0, so reading restarts at the first byte. An
            // input like "abc" gets here at its end, when the scheme turns out to have no colon.
            pointer_ = -1;
            return {};
        }
        url_.set_scheme(std::move(buffer_));
        // A moved-from string has an unspecified value, so it is cleared before another state
        // appends to it.
        buffer_.clear();
        if (url_.scheme == "file") {
            state_ = State::File;
        } else if (url_.special && base_ != nullptr && base_->scheme == url_.scheme) {
            // "http:x" against an http base may be a relative reference, which needs a further
            // look at the slashes. With no base of the same scheme, "http:x" is read as the host
            // x.
            state_ = State::SpecialRelativeOrAuthority;
        } else if (url_.special) {
            state_ = State::SpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            // Skips the "/" just seen by the lookahead, so path_or_authority() starts on the byte
            // after it.
            ++pointer_;
        } else {
            url_.opaque_path = true;
            state_ = State::OpaquePath;
        }
        return {};
    }

    Result<void> no_scheme(int c) {
        if (base_ == nullptr) return fail(std::string(kNoBase));
        // A base with an opaque path has no segments to resolve against, so only a fragment can be
        // put on it: "#x" on "mailto:a" gives "mailto:a#x". Even an empty reference fails here,
        // because kEof is not "#".
        if (base_->opaque_path && c != '#') return fail(std::string(kOpaqueBase));
        if (base_->opaque_path) {
            url_.set_scheme(base_->scheme);
            url_.opaque_path = true;
            url_.opaque = base_->opaque;
            url_.query = base_->query;
            start_fragment();
        } else {
            reconsume(base_->scheme != "file" ? State::Relative : State::File);
        }
        return {};
    }

    Result<void> special_relative_or_authority(int c) {
        if (c == '/' && remaining().starts_with('/')) {
            state_ = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
        } else {
            reconsume(State::Relative);
        }
        return {};
    }

    // The first "/" is already consumed. A second one opens an authority; otherwise this byte
    // begins the first segment, so "foo:/bar" gets the path "bar" with no empty segment in front.
    Result<void> path_or_authority(int c) {
        if (c == '/') {
            state_ = State::Authority;
        } else {
            reconsume(State::Path);
        }
        return {};
    }

    // Resolves against the base, keeping as much of it as the reference leaves unsaid. "?" keeps
    // the path, "#" keeps path and query, and an empty reference keeps both but drops the base's
    // fragment.
    Result<void> relative(int c) {
        url_.set_scheme(base_->scheme);
        if (is_slash(c)) {
            state_ = State::RelativeSlash;
            return {};
        }
        copy_base_authority();
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            url_.query.reset();
            // The reference replaces the last base segment: with base path "/a/b", "c" shortens it
            // to "/a" and then yields "/a/c".
            shorten_path();
            reconsume(State::Path);
        }
        return {};
    }

    // One slash has been read. A second starts a new authority, as in "//h/x"; otherwise the
    // base's authority is kept but not its path, so "/x" replaces the whole path.
    Result<void> relative_slash(int c) {
        if (url_.special && (c == '/' || c == '\\')) {
            state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
            state_ = State::Authority;
        } else {
            copy_base_authority();
            reconsume(State::Path);
        }
        return {};
    }

    Result<void> special_authority_slashes(int c) {
        if (c == '/' && remaining().starts_with('/')) {
            ++pointer_;
        } else {
            // Steps back so that the next state sees this byte again. That state skips any number
            // of slashes, including none, so "http:/x" and "http:x" both reach the authority at x.
            --pointer_;
        }
        state_ = State::SpecialAuthorityIgnoreSlashes;
        return {};
    }

    Result<void> special_authority_ignore_slashes(int c) {
        if (c != '/' && c != '\\') {
            reconsume(State::Authority);
        }
        return {};
    }

    // Buffers until it is known whether the text was user information or already the host. "@"
    // means the former and sends the buffer to username and password; a terminator means the
    // latter.
    Result<void> authority(int c) {
        if (c == '@') {
            // Only the last "@" ends the user information; earlier ones belong to it.
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char b : buffer_) {
                // The first ":" alone splits name from password; later ones go into the password.
                // The flag outlives this call, so after "u:p@" more text before another "@" also
                // joins the password.
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                std::string& target = password_token_seen_ ? url_.password : url_.username;
                percent_encode_into(target, std::string_view(&b, 1), EncodeSet::Userinfo);
            }
            buffer_.clear();
        } else if (ends_authority(c)) {
            if (at_sign_seen_ && buffer_.empty()) return fail(std::string(kEmptyHost));
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::Host;
        } else {
            buffer_.push_back(static_cast<char>(c));
        }
        return {};
    }

    Result<void> host(int c) {
        // Colons within "[...]" belong to an IPv6 address, so in "[::1]:80" only the one after the
        // bracket starts a port.
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return fail(std::string(kEmptyHost));
            url_.host = TRY(parse_host(buffer_, !url_.special));
            buffer_.clear();
            state_ = State::Port;
        } else if (ends_authority(c)) {
            // The terminator is left for path_start(), which must tell "/" from "?" and "#".
            --pointer_;
            if (url_.special && buffer_.empty()) return fail(std::string(kEmptyHost));
            url_.host = TRY(parse_host(buffer_, !url_.special));
            buffer_.clear();
            state_ = State::PathStart;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_.push_back(static_cast<char>(c));
        }
        return {};
    }

    Result<void> port(int c) {
        if (is_ascii_digit(c)) {
            buffer_.push_back(static_cast<char>(c));
            return {};
        }
        if (!ends_authority(c)) return fail(std::string(kInvalidPort));
        if (!buffer_.empty()) {
            // Leading zeros are allowed ("http://a:000080" is port 80), so count the value, not digits.
            std::uint32_t value = 0;
            for (char d : buffer_) {
                value = value * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after every digit, so value is at most 65535 before the next
                // multiplication and cannot overflow 32 bits however many digits follow.
                if (value > kMaxPort) return fail(std::string(kInvalidPort));
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url_.scheme) == port)
                url_.port.reset();
            else
                url_.port = port;
            buffer_.clear();
        }
        reconsume(State::PathStart);
        return {};
    }

    Result<void> file(int c) {
        url_.set_scheme("file");
        url_.host = Host{HostKind::Empty, "", 0, {}};
        if (c == '/' || c == '\\') {
            state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
                start_query();
            } else if (c == '#') {
                start_fragment();
            } else if (c != kEof) {
                url_.query.reset();
                if (!starts_with_windows_drive_letter(from_pointer()))
                    shorten_path();
                else
                    url_.path.clear();
                reconsume(State::Path);
            }
        } else {
            reconsume(State::Path);
        }
        return {};
    }

    Result<void> file_slash(int c) {
        if (c == '/' || c == '\\') {
            state_ = State::FileHost;
            return {};
        }
        if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0]))
                url_.path.push_back(base_->path[0]);
        }
        reconsume(State::Path);
        return {};
    }

    Result<void> file_host(int c) {
        if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
            buffer_.push_back(static_cast<char>(c));
            return {};
        }
        // Every branch below leaves the terminator to the next state, so the step back is shared.
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x" names a drive, not a host; the buffer goes on into the path.
            state_ = State::Path;
        } else if (buffer_.empty()) {
            url_.host = Host{HostKind::Empty, "", 0, {}};
            state_ = State::PathStart;
        } else {
            Host host = TRY(parse_host(buffer_, false));
            if (host.kind == HostKind::Domain && host.text == "localhost")
                host = Host{HostKind::Empty, "", 0, {}};
            url_.host = std::move(host);
            buffer_.clear();
            state_ = State::PathStart;
        }
        return {};
    }

    Result<void> path_start(int c) {
        if (url_.special) {
            state_ = State::Path;
            // An opening slash is consumed here, since path() would take it as the end of an empty
            // first segment.
            if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            state_ = State::Path;
            if (c != '/') --pointer_;
        }
        return {};
    }

    // Collects one segment in buffer_ and settles it at a slash, "?", "#" or the end, where dot
    // segments are resolved.
    Result<void> path(int c) {
        if (!(c == kEof || is_slash(c) || c == '?' || c == '#')) {
            percent_encode_into(buffer_,
                                std::string_view(input_).substr(static_cast<std::size_t>(pointer_), 1),
                                EncodeSet::Path);
            return {};
        }
        if (is_double_dot(buffer_)) {
            shorten_path();
            // When ".." ends the path, an empty segment keeps the closing slash: "/a/b/.." becomes
            // "/a/", not "/a". If a slash follows, the next segment supplies it. A final "." is
            // treated likewise.
            if (!is_slash(c)) url_.path.emplace_back();
        } else if (is_single_dot(buffer_) && !is_slash(c)) {
            url_.path.emplace_back();
        } else if (!is_single_dot(buffer_)) {
            // Only the first segment can be a drive; its "|" form is stored as ":" so that
            // shorten_path() and later references recognise it.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
                buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c == '?') start_query();
        if (c == '#') start_fragment();
        return {};
    }

    // Text goes straight into one string, with no splitting at slashes and no handling of dots, so
    // "mailto:a/../b" keeps them.
    Result<void> opaque_path(int c) {
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            percent_encode_into(url_.opaque,
                                std::string_view(input_).substr(static_cast<std::size_t>(pointer_), 1),
                                EncodeSet::C0Control);
        }
        return {};
    }

    Result<void> query(int c) {
        if (c == '#' || c == kEof) {
            percent_encode_into(*url_.query, buffer_,
                                url_.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer_.clear();
            if (c == '#') start_fragment();
        } else {
            buffer_.push_back(static_cast<char>(c));
        }
        return {};
    }

    Result<void> fragment(int c) {
        if (c != kEof)
            percent_encode_into(*url_.fragment,
                                std::string_view(input_).substr(static_cast<std::size_t>(pointer_), 1),
                                EncodeSet::Fragment);
        return {};
    }

    // Not changed after construction, so the views made by remaining() and from_pointer() stay
    // valid during a step.
    std::string input_;
    const Record* base_;
    Record url_;
    State state_ = State::SchemeStart;
    // Shared by all states, so a handler must empty it before handing over. Two handovers carry
    // text on purpose: the first scheme letter, and a drive letter going from file_host() to
    // path().
    std::string buffer_;
    // Signed because stepping back from the first byte gives -1 until the loop increments it.
    std::ptrdiff_t pointer_ = 0;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

}  // namespace

// `base` may be null. Its Record lives in this function's frame so that it outlasts the parser,
// which holds just a pointer to it.
Result<Url> parse(std::string_view input, const Url* base) {
    std::optional<Record> base_record;
    if (base != nullptr) base_record = UrlBuilder::record_of(*base);
    Parser parser(clean_input(input), base_record ? &*base_record : nullptr);
    const Record record = TRY(parser.run());
    return UrlBuilder::build(record);
}

}  // namespace velmoran::url
