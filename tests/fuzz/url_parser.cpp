// Fuzzes the address parser: whatever parses must serialise to an address that parses again to the
// same address, part by part; the setters and the form codec must keep the same round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/form.h"
#include "url/url.h"

namespace {

using velmoran::url::Url;

// Longer inputs only repeat what shorter ones reach, and slow the run down.
constexpr std::size_t kMaxInput = 4096;

// The views need not end in a null byte, so each is printed with its length as the precision. A
// null byte inside the input still cuts the printed text short.
[[noreturn]] void fault(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()),
                 input.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Equal hrefs alone would not do: the same text could still be split into different parts, or
// carry a different host kind or opaque path flag, so each part is compared as well.
void expect_same(const Url& a, const Url& b, std::string_view input) {
    const bool same = a.href() == b.href() && a.scheme() == b.scheme() && a.username() == b.username() &&
                      a.password() == b.password() && a.host_kind() == b.host_kind() &&
                      a.hostname() == b.hostname() && a.port() == b.port() && a.pathname() == b.pathname() &&
                      a.query() == b.query() && a.fragment() == b.fragment() &&
                      a.has_opaque_path() == b.has_opaque_path() && a.path_segments() == b.path_segments() &&
                      a.ipv4() == b.ipv4() && a.ipv6() == b.ipv6() &&
                      a.origin().serialize() == b.origin().serialize();
    if (!same) fault("the parts changed on a second parse", input, a.href() + " / " + b.href());
}

void check_round_trip(const Url& url, std::string_view input) {
    auto again = velmoran::url::parse(url.href());
    if (!again)
        fault("a serialised address does not parse", input, url.href() + ": " + again.error().message);
    expect_same(url, *again, input);
}

// An input that does not parse is no fault. The edits below work on copies, so each starts from
// the address as parsed and not from the edit before it.
void check_address(const velmoran::Result<Url>& parsed, std::string_view input) {
    if (!parsed) return;
    check_round_trip(*parsed, input);

    Url without_fragment = *parsed;
    without_fragment.set_fragment(std::nullopt);
    check_round_trip(without_fragment, input);

    // The name is the input's first eight bytes at most, so it can hold '&', '=' or half a UTF-8
    // sequence, and is empty for empty input. The space in the value has to survive the query's
    // encoding too.
    Url with_pairs = *parsed;
    with_pairs.append_query_pairs({{std::string(input.substr(0, 8)), "v w"}});
    check_round_trip(with_pairs, input);
}

// The encoded text is not compared with the input, since different spellings can decode to the
// same pairs. The pairs from the first decoding are the reference.
void check_form(std::string_view input) {
    const auto pairs = velmoran::url::form_decode(input);
    const std::string encoded = velmoran::url::form_encode(pairs);
    if (velmoran::url::form_decode(encoded) != pairs)
        fault("form pairs changed on a round trip", input, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Parsed once and dereferenced unchecked, so each of these must parse. They differ in what a
    // relative input can inherit: credentials and a port, a drive letter, a scheme of the app's
    // own, and an opaque path.
    static const Url bases[] = {
        *velmoran::url::parse("http://user:pw@example.com:8080/a/b/c?q=1#f"),
        *velmoran::url::parse("file:///C:/dir/file"),
        *velmoran::url::parse("velmoran://open/a/b?x"),
        *velmoran::url::parse("mailto:someone@example.com"),
    };
    check_address(velmoran::url::parse(input), input);
    // The same bytes again as a reference, where input refused on its own, such as "../x", can
    // become an address.
    for (const Url& base : bases)
        check_address(velmoran::url::parse(input, &base), input);
    check_form(input);
    return 0;
}
