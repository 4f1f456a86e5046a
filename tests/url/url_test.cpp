// What the Node comparison cannot see: our failure texts, host kinds and numeric values, optional
// parts, origins, the setters and the encode sets.
#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "url/form.h"

namespace velmoran::url {
namespace {

// Checks parsing, origins, setters, percent-encoding and form bodies against fixed expectations,
// without an outside program. Most tests walk a table of rows and print the row's input or name on
// failure, so a bad row can be found. They get their Url from must_parse, which records a failure
// and returns a default Url when the input is refused, so the remaining rows still run. The tests
// share no state.
Url must_parse(std::string_view input, const Url* base = nullptr) {
    auto parsed = parse(input, base);
    EXPECT_TRUE(parsed.has_value()) << input << ": " << (parsed ? "" : parsed.error().message);
    return parsed ? *parsed : Url();
}

TEST(UrlParse, FailuresNameTheirCause) {
    // An empty base stands for no base at all.
    struct Case {
        std::string_view input;
        std::string_view base;
        std::string_view error;
    };
    const Case cases[] = {
        {"example.com/x", "", "relative URL without a base"},
        {"x", "mailto:a@b", "relative URL with a cannot-be-a-base base"},
        {"http://", "", "empty host"},
        {"http://user@/x", "", "empty host"},
        {"http://:80/", "", "empty host"},
        {"https://\xC2\xAD/", "", "empty host"},
        {"http://a:65536/", "", "invalid port number"},
        {"http://a:8x/", "", "invalid port number"},
        {"velmoran://a:99999/", "", "invalid port number"},
        {"http://a b/", "", "invalid domain character"},
        {"http://a%3Cb/", "", "invalid domain character"},
        {"velmoran://a b/", "", "invalid domain character"},
        {"http://256.0.0.1/", "", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "", "invalid IPv4 address"},
        {"http://foo.09/", "", "invalid IPv4 address"},
        {"http://[1::2::3]/", "", "invalid IPv6 address"},
        {"http://[::1/", "", "invalid IPv6 address"},
        {"http://xn--a.com/", "", "invalid international domain name"},
        {"http://a\u200Db.com/", "", "invalid international domain name"},
    };
    for (const auto& c : cases) {
        // Declared in the loop body so that the base outlives the parse call that gets a pointer
        // to it.
        std::optional<Url> base;
        if (!c.base.empty()) base = must_parse(c.base);
        auto parsed = parse(c.input, base ? &*base : nullptr);
        // Fatal, because the next line reads the error, which exists only when the parse failed.
        ASSERT_FALSE(parsed.has_value()) << c.input << " gave " << parsed->href();
        EXPECT_EQ(parsed.error().message, c.error) << c.input;
    }
}

TEST(UrlParse, HostsAreClassifiedWithTheirNumericValue) {
    // The numeric fields are empty for a host of another kind, so each row also checks that ipv4()
    // and ipv6() do not answer for the wrong kind.
    struct Case {
        std::string_view input;
        HostKind kind;
        std::string_view hostname;
        std::optional<std::uint32_t> ipv4;
        std::optional<std::array<std::uint16_t, 8>> ipv6;
    };
    // In a short IPv4 form the last part fills the bytes that are left: 127.1 is 127 * 2^24 + 1 =
    // 2130706433 = 0x7F000001. A final dot is dropped from an IPv4 address but kept in a domain,
    // as "localhost." shows. In [FC00:0:0:1::] the run of four zeros is shortened, not the run of
    // two.
    const Case cases[] = {
        {"http://127.1", HostKind::Ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://0x7f.1", HostKind::Ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://0177.0.0.1", HostKind::Ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://2130706433", HostKind::Ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91", HostKind::Ipv4,
         "127.0.0.1", 0x7F000001, std::nullopt},
        {"http://10.1.2.3.", HostKind::Ipv4, "10.1.2.3", 0x0A010203, std::nullopt},
        {"http://[::1]", HostKind::Ipv6, "[::1]", std::nullopt,
         std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}},
        {"http://[::ffff:127.0.0.1]", HostKind::Ipv6, "[::ffff:7f00:1]", std::nullopt,
         std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}},
        {"http://[FC00:0:0:1::]", HostKind::Ipv6, "[fc00:0:0:1::]", std::nullopt,
         std::array<std::uint16_t, 8>{0xFC00, 0, 0, 1, 0, 0, 0, 0}},
        {"http://LocalHost.", HostKind::Domain, "localhost.", std::nullopt, std::nullopt},
        {"https://B\u00FCcher.example", HostKind::Domain, "xn--bcher-kva.example", std::nullopt,
         std::nullopt},
        {"velmoran://Open", HostKind::Opaque, "Open", std::nullopt, std::nullopt},
        {"velmoran://[::1]/x", HostKind::Ipv6, "[::1]", std::nullopt,
         std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}},
        {"velmoran:///x", HostKind::Empty, "", std::nullopt, std::nullopt},
        {"file:///C:/x", HostKind::Empty, "", std::nullopt, std::nullopt},
        {"file://localhost/x", HostKind::Empty, "", std::nullopt, std::nullopt},
        {"file://127.1/x", HostKind::Ipv4, "127.0.0.1", 0x7F000001, std::nullopt},
        {"mailto:a@b", HostKind::None, "", std::nullopt, std::nullopt},
        {"velmoran:/x", HostKind::None, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Url u = must_parse(c.input);
        EXPECT_EQ(u.host_kind(), c.kind) << c.input;
        EXPECT_EQ(u.has_host(), c.kind != HostKind::None) << c.input;
        EXPECT_EQ(u.hostname(), c.hostname) << c.input;
        EXPECT_EQ(u.ipv4(), c.ipv4) << c.input;
        EXPECT_EQ(u.ipv6(), c.ipv6) << c.input;
    }
}

TEST(UrlParse, HostParserStandsAlone) {
    EXPECT_EQ(parse_host("0x7f.1")->kind, HostKind::Ipv4);
    EXPECT_EQ(parse_host("0x7f.1")->text, "127.0.0.1");
    EXPECT_EQ(parse_host("EXAMPLE.com")->text, "example.com");
    EXPECT_EQ(parse_host("[0:0::1]")->text, "[::1]");
    // With true as the second argument the host is taken as opaque: escapes stay undecoded and an
    // empty text is allowed, though a raw space is still refused.
    EXPECT_EQ(parse_host("a%20b", true)->text, "a%20b");
    EXPECT_EQ(parse_host("", true)->kind, HostKind::Empty);
    EXPECT_EQ(parse_host("").error().message, "empty host");
    EXPECT_EQ(parse_host("a b", true).error().message, "invalid domain character");
}

// The optional getters tell a bare "?" or "#" from a missing one. The search and hash texts are
// empty in both cases, so code that needs the difference has to use query() and fragment().
TEST(UrlParse, AbsentAndEmptyPartsAreTold) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> query;
        std::string_view search;
        std::optional<std::string_view> fragment;
        std::string_view hash;
    };
    const Case cases[] = {
        {"http://a/", std::nullopt, "", std::nullopt, ""},
        {"http://a/?", "", "", std::nullopt, ""},
        {"http://a/#", std::nullopt, "", "", ""},
        {"http://a/?#", "", "", "", ""},
        {"http://a/?q=1#top", "q=1", "?q=1", "top", "#top"},
        {"mailto:a@b?subject=x", "subject=x", "?subject=x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const Url u = must_parse(c.input);
        EXPECT_EQ(u.query(), c.query) << c.input;
        EXPECT_EQ(u.search(), c.search) << c.input;
        EXPECT_EQ(u.fragment(), c.fragment) << c.input;
        EXPECT_EQ(u.hash(), c.hash) << c.input;
    }
}

TEST(UrlParse, PathsAndPorts) {
    struct Case {
        // port holds what the address keeps, while port_or_default falls back to the default of
        // the scheme and stays empty when the scheme has none.
        std::string_view input;
        bool opaque;
        std::vector<std::string_view> segments;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> port_or_default;
    };
    const Case cases[] = {
        {"http://a/b//c/", false, {"b", "", "c", ""}, std::nullopt, 80},
        {"https://a:443/", false, {""}, std::nullopt, 443},
        {"https://a:8443/x%2Fy", false, {"x%2Fy"}, 8443, 8443},
        {"ws://a", false, {""}, std::nullopt, 80},
        {"wss://a:80", false, {""}, 80, 80},
        {"ftp://a/f", false, {"f"}, std::nullopt, 21},
        {"http://a:0/", false, {""}, 0, 0},
        {"file:///C:/x", false, {"C:", "x"}, std::nullopt, std::nullopt},
        {"velmoran://open", false, {}, std::nullopt, std::nullopt},
        {"velmoran://open:80/a", false, {"a"}, 80, 80},
        {"mailto:a@b", true, {}, std::nullopt, std::nullopt},
        {"velmoran:/.//x", false, {"", "x"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Url u = must_parse(c.input);
        EXPECT_EQ(u.has_opaque_path(), c.opaque) << c.input;
        EXPECT_EQ(u.path_segments(), c.segments) << c.input;
        EXPECT_EQ(u.port(), c.port) << c.input;
        EXPECT_EQ(u.port_or_default(), c.port_or_default) << c.input;
    }
}

TEST(UrlParse, InvalidUtf8IsRepairedBeforeEncoding) {
    // Each broken sequence becomes one U+FFFD, encoded as %EF%BF%BD. The cut-off pair E2 82 gives
    // one, not two, and the "#" after the lone C3 still starts the fragment.
    EXPECT_EQ(must_parse("http://a/\xFF?\xC3#\xE2\x82").href(), "http://a/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

TEST(UrlOrigin, TuplesForWebSchemesOpaqueOtherwise) {
    struct Case {
        std::string_view input;
        std::string_view serialized;
    };
    // The origin leaves out the user, the path and a default port. A blob address takes the origin
    // of the address inside it, so one that holds a file address gives "null".
    const Case cases[] = {
        {"https://user:pw@Example.com:443/x?q#f", "https://example.com"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"ws://a:81", "ws://a:81"},
        {"ftp://a/", "ftp://a"},
        {"blob:https://a.com/uuid", "https://a.com"},
        {"blob:file:///x", "null"},
        {"file:///x", "null"},
        {"velmoran://open", "null"},
        {"mailto:a@b", "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(must_parse(c.input).origin().serialize(), c.serialized) << c.input;

    const Url a = must_parse("https://a.com/x");
    // Case and a default port that is written out make no difference, while another scheme, port
    // or subdomain does.
    EXPECT_TRUE(a.origin().same_as(must_parse("HTTPS://A.COM:443/y?z").origin()));
    EXPECT_FALSE(a.origin().same_as(must_parse("http://a.com/x").origin()));
    EXPECT_FALSE(a.origin().same_as(must_parse("https://a.com:8443/x").origin()));
    EXPECT_FALSE(a.origin().same_as(must_parse("https://b.a.com/x").origin()));
    const Url file = must_parse("file:///x");
    // An opaque origin does not even equal itself. Comparing the serialized texts would wrongly
    // match two "null" origins, so same_as is the test to use.
    EXPECT_FALSE(file.origin().same_as(file.origin()));
}

TEST(UrlSetters, QueryAndFragmentAreEncodedAsTheParserWould) {
    struct Case {
        std::string_view name;
        std::string_view input;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(Url&);
        std::string_view href;
    };
    // nullopt removes a part with its mark, while an empty text leaves the bare "?" or "#". Tabs
    // are dropped as in parsing. A "#" in a query becomes %23, or it would start the fragment, and
    // the apostrophe is escaped only for special schemes. Spaces that end an opaque path go once
    // no query or fragment follows, because a new parse would strip them from the end of the
    // input.
    const Case cases[] = {
        {"drop fragment", "https://a/b?c#d", [](Url& u) { u.set_fragment(std::nullopt); }, "https://a/b?c"},
        {"new fragment", "https://a/b", [](Url& u) { u.set_fragment("x y\t\"z"); }, "https://a/b#x%20y%22z"},
        {"empty fragment", "https://a/b#x", [](Url& u) { u.set_fragment(""); }, "https://a/b#"},
        {"opaque path loses trailing spaces", "a:b  #x", [](Url& u) { u.set_fragment(std::nullopt); }, "a:b"},
        {"opaque path keeps spaces before a query", "a:b  ?q#x", [](Url& u) { u.set_fragment(std::nullopt); },
         "a:b  ?q"},
        {"special query", "https://a/?old#f", [](Url& u) { u.set_query("a b'c#d"); },
         "https://a/?a%20b%27c%23d#f"},
        {"non-special query", "velmoran://a/", [](Url& u) { u.set_query("a b'c"); }, "velmoran://a/?a%20b'c"},
        {"drop query", "http://a/?q#f", [](Url& u) { u.set_query(std::nullopt); }, "http://a/#f"},
        {"pairs to no query", "https://auth.example/authorize#f",
         [](Url& u) {
             // Adds the "?" when there is no query and puts the pairs before the fragment. The
             // values are form-encoded, so the space becomes "+" and not %20.
             u.append_query_pairs({{"client_id", "abc"},
                                   {"redirect_uri", "http://127.0.0.1:1234/callback"},
                                   {"scope", "read write"}});
         },
         "https://auth.example/"
         "authorize?client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A1234%2Fcallback&scope="
         "read+write#f"},
        {"pairs after a query", "https://a/x?tenant=1",
         [](Url& u) {
             // Pairs are joined to an existing query with "&". Form encoding keeps * - . and _ but
             // escapes the tilde.
             u.append_query_pairs({{"a", "*-._~"}});
         },
         "https://a/x?tenant=1&a=*-._%7E"},
        {"pairs after an empty query", "https://a/x?",
         [](Url& u) {
             // An empty query gets no "&" in front of the first pair.
             u.append_query_pairs({{"a", "b"}});
         },
         "https://a/x?a=b"},
    };
    for (const auto& c : cases) {
        Url u = must_parse(c.input);
        c.change(u);
        EXPECT_EQ(u.href(), c.href) << c.name;
        // The parts must still be the ones a fresh parse of the new text finds.
        const Url again = must_parse(u.href());
        EXPECT_EQ(u.pathname(), again.pathname()) << c.name;
        EXPECT_EQ(u.query(), again.query()) << c.name;
        EXPECT_EQ(u.fragment(), again.fragment()) << c.name;
    }
}

TEST(UrlEncoding, EachSetEscapesItsOwnBytes) {
    // Holds the space, all 32 ASCII punctuation marks, a small letter, a capital, a digit, two
    // control bytes and a two-byte character, so each row shows exactly what its set escapes.
    const std::string_view probe = " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~*-._aZ9\x01\x7F\xC3\xA4";
    struct Case {
        EncodeSet set;
        std::string_view encoded;
    };
    // All sets escape control bytes and non-ASCII bytes. They do not simply grow from row to row:
    // Fragment escapes the backtick but not "#", and Query the reverse. Only Component and Form
    // escape "%", so the others leave existing escapes alone, while Component turns "%20" into
    // "%2520". Form gives %20 for a space here, as the "+" comes from the form functions.
    const Case cases[] = {
        {EncodeSet::C0Control, " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~*-._aZ9%01%7F%C3%A4"},
        {EncodeSet::Fragment, "%20%22#%3C%3E?%60{}/:;=@[\\]^|$%&+,!'()~*-._aZ9%01%7F%C3%A4"},
        {EncodeSet::Query, "%20%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!'()~*-._aZ9%01%7F%C3%A4"},
        {EncodeSet::SpecialQuery, "%20%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!%27()~*-._aZ9%01%7F%C3%A4"},
        {EncodeSet::Path, "%20%22%23%3C%3E%3F%60%7B%7D/:;=@[\\]^|$%&+,!'()~*-._aZ9%01%7F%C3%A4"},
        {EncodeSet::Userinfo,
         "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,!'()~*-._aZ9%01%7F%C3%A4"},
        {EncodeSet::Component,
         "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C!'()~*-._aZ9%01%7F%C3%A4"},
        {EncodeSet::Form,
         "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C%21%27%28%29%7E*-._aZ9%01%"
         "7F%"
         "C3%A4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_encode(probe, c.set), c.encoded) << static_cast<int>(c.set);
}

TEST(UrlEncoding, PercentDecodingLeavesBrokenEscapes) {
    // Hex digits of either case decode. A "%" without two hex digits after it stays as written, as
    // in "%zz", "%4%" and a last "%".
    EXPECT_EQ(percent_decode("%2F%2f%zz%4%"), "//%zz%4%");
    // The "+" stays, since only form decoding reads it as a space.
    EXPECT_EQ(percent_decode("%C3%A4+"), "\xC3\xA4+");
    // The result is raw bytes and may be invalid UTF-8. Here it is not repaired, unlike in
    // form_decode.
    EXPECT_EQ(percent_decode("%FF"), "\xFF");
}

TEST(UrlForm, EncodesAsTheOauthServersExpect) {
    EXPECT_EQ(form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                           {"assertion", "eyJ.a-b_c"}}),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=eyJ.a-b_c");
    // A space becomes "+" and a real plus becomes %2B, so decoding can tell the two apart.
    EXPECT_EQ(form_encode_component("a b*~\xC3\xA4+"), "a+b*%7E%C3%A4%2B");
    // The "=" is written even for an empty name or value, so one empty pair gives "=" and differs
    // from no pairs, which give an empty text.
    EXPECT_EQ(form_encode({{"", ""}, {"a", ""}}), "=&a=");
    EXPECT_EQ(form_encode({}), "");
}

TEST(UrlForm, DecodesPairsInOrder) {
    // U+FFFD in UTF-8, which takes the place of broken bytes in names and values.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string_view body;
        FormPairs pairs;
    };
    // Empty pieces between "&" marks are skipped, and a piece splits at its first "=", so "c=d=e"
    // has the value "d=e". "%2B" stays a plus, so "+" has to be turned into a space before the
    // escapes are decoded. Repeated names are kept in order. A leading "?" becomes part of the
    // first name, so callers should pass query() rather than search().
    const Case cases[] = {
        {"code=a%20b+c&state=xyz", {{"code", "a b c"}, {"state", "xyz"}}},
        {"&&a&=b&c=d=e&", {{"a", ""}, {"", "b"}, {"c", "d=e"}}},
        {"%2B=%26", {{"+", "&"}}},
        {"%FF=%E2%82", {{r, r}}},
        {"dup=1&dup=2", {{"dup", "1"}, {"dup", "2"}}},
        {"?a=1", {{"?a", "1"}}},
        {"\u00FC%C3=\u00FC%41", {{"\u00FC" + r, "\u00FCA"}}},  // raw characters stay, escapes decode
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(form_decode(c.body), c.pairs) << c.body;
}

}  // namespace
}  // namespace velmoran::url
