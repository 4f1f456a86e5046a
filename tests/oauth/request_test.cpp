/*
 * Follows a browser's request through the three steps that turn it into sign-in parameters.
 * RequestReader joins raw reads until the empty line that ends the head, or gives up on size;
 * request_target takes the target out of the first line; parse_callback accepts that target only
 * for the callback path and decodes its query. The steps are tested apart, on plain strings, so no
 * socket or runtime is involved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/loopback.h"

namespace velmoran::oauth {
namespace {

using Step = RequestReader::Step;

}  // namespace

// GoogleTest finds this by argument-dependent lookup in the namespace that encloses RequestReader.
// That lookup does not see into an unnamed namespace, which is why the one above is closed first;
// inside it, failures would not print the step names.
void PrintTo(RequestReader::Step step, std::ostream* out) {
    *out << (step == Step::More ? "More" : step == Step::Complete ? "Complete" : "TooLong");
}

namespace {

TEST(OauthRequestReader, EndsAtTheFirstEmptyLineOrGivesUpAt8192Bytes) {
    struct Case {
        std::string_view name;
        std::vector<std::string> reads;
        std::vector<Step> steps;
    };
    // Eight of these make exactly 8,192 bytes, so the eighth push is the one that gives up.
    const std::string filler(1024, 'x');
    // The end is looked for in all bytes joined so far, and before the size is judged. 8,000 +
    // 1,000 bytes pass the cap but hold an end, so they are Complete; so are 8,191 + 2. In the
    // last case 8,190 + 2 reach 8,192 with only half an end, which is TooLong at once.
    const Case cases[] = {
        {"whole head in one read", {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, {Step::Complete}},
        {"end split after CR LF CR", {"GET / HTTP/1.1\r\n\r", "\n"}, {Step::More, Step::Complete}},
        {"end split in the middle", {"GET / HTTP/1.1\r\n", "\r\n"}, {Step::More, Step::Complete}},
        {"end split byte by byte",
         {"GET / HTTP/1.1", "\r", "\n", "\r", "\n"},
         {Step::More, Step::More, Step::More, Step::More, Step::Complete}},
        {"bare LF LF is no end", {"GET / HTTP/1.1\n\n"}, {Step::More}},
        {"an end anywhere counts", {"\r\n\r\nGET"}, {Step::Complete}},
        {"8 full reads without an end",
         {filler, filler, filler, filler, filler, filler, filler, filler},
         {Step::More, Step::More, Step::More, Step::More, Step::More, Step::More, Step::More, Step::TooLong}},
        {"8,191 bytes still wait", {std::string(8191, 'x')}, {Step::More}},
        {"8,192 bytes give up", {std::string(8191, 'x'), "y"}, {Step::More, Step::TooLong}},
        {"the end in the read that passes 8,192 is taken",
         {std::string(8000, 'x'), std::string(996, 'y') + "\r\n\r\n"},
         {Step::More, Step::Complete}},
        {"an end straddling the cap is taken",
         {std::string(8189, 'x') + "\r\n", "\r\n"},
         {Step::More, Step::Complete}},
        {"8,192 bytes ending in half an end give up",
         {std::string(8190, 'x') + "\r\n", "\r\n"},
         {Step::TooLong}},
    };
    for (const auto& c : cases) {
        RequestReader reader;
        std::string sent;
        std::vector<Step> steps;
        for (const auto& read : c.reads) {
            steps.push_back(reader.push(read));
            sent += read;
            // Nothing is pushed after a final step, so the last case's second read is never sent
            // and its expected steps hold one entry.
            if (steps.back() != Step::More) break;
        }
        EXPECT_EQ(steps, c.steps) << c.name;
        // Every case needs at least one read, because back() on an empty vector is undefined.
        if (steps.back() == Step::Complete) {
            EXPECT_EQ(reader.take(), sent) << c.name;
        }
    }
}

TEST(OauthRequestReader, KeepsBytesThatFollowTheHead) {
    RequestReader reader;
    // The first empty line alone decides Complete; take() does not cut there but also hands back
    // the start of the second request.
    ASSERT_EQ(reader.push("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n"), Step::Complete);
    EXPECT_EQ(reader.take(), "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n");
}

TEST(OauthRequestTarget, TakesTheTargetOfAStrictGetRequestLine) {
    struct Case {
        std::string_view name;
        std::string_view request;
        std::optional<std::string_view> target;
    };
    // The request line runs to the first LF, or to the end of the input, with its trailing CRs
    // dropped. It must then be exactly three parts between single spaces, matched by case. The
    // UTF-8 check covers this line only: \xff in a later header passes, in the target it is
    // refused. \xc0\xaf is an overlong form of "/".
    const Case cases[] = {
        {"HTTP/1.1 with headers", "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "/callback?code=abc&state=xyz"},
        {"HTTP/1.0", "GET /callback?code=abc HTTP/1.0\r\n\r\n", "/callback?code=abc"},
        {"any HTTP/1. version", "GET /x HTTP/1.9\r\n\r\n", "/x"},
        {"several CRs before the LF", "GET /callback HTTP/1.1\r\r\r\n\r\n", "/callback"},
        {"bare LF", "GET /callback HTTP/1.1\n\n", "/callback"},
        {"no LF at all", "GET /x HTTP/1.1", "/x"},
        {"target kept as sent", "GET /a/../callback?code=%41+b HTTP/1.1\r\n\r\n",
         "/a/../callback?code=%41+b"},
        {"non-ASCII UTF-8 target", "GET /callback?code=\u00e9 HTTP/1.1\r\n\r\n", "/callback?code=\u00e9"},
        {"bytes after the line are not checked", "GET /x HTTP/1.1\r\nX-Junk: \xff\r\n\r\n", "/x"},
        {"HTTP/2", "GET /callback HTTP/2\r\n\r\n", std::nullopt},
        {"HTTP/1 without a dot", "GET /callback HTTP/1\r\n\r\n", std::nullopt},
        {"lower-case version", "GET /callback http/1.1\r\n\r\n", std::nullopt},
        {"lower-case method", "get /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"another method", "POST /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"trailing space", "GET /callback HTTP/1.1 \r\n\r\n", std::nullopt},
        {"doubled space", "GET  /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"leading space", " GET /callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"a fourth part", "GET /callback HTTP/1.1 extra\r\n\r\n", std::nullopt},
        {"two parts", "GET /callback\r\n\r\n", std::nullopt},
        {"tab as separator", "GET\t/callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"absolute target", "GET http://127.0.0.1/callback HTTP/1.1\r\n\r\n", std::nullopt},
        {"asterisk target", "GET * HTTP/1.1\r\n\r\n", std::nullopt},
        {"not UTF-8", "GET /callback?code=\xff HTTP/1.1\r\n\r\n", std::nullopt},
        {"overlong UTF-8", "GET /\xc0\xaf HTTP/1.1\r\n\r\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_target(c.request), c.target) << c.name;
}

TEST(OauthParseCallback, GivesTheDecodedPairsOfACallbackTarget) {
    struct Case {
        std::string_view name;
        std::string_view target;
        // No value means the target is refused, while an empty list is a valid callback without
        // parameters: "/callback?" gives the empty list, "/callback/" gives no value.
        std::optional<url::FormPairs> pairs;
    };
    // Dot segments are resolved before the path is compared, but escapes in it are not decoded, so
    // "/a/../callback" matches and "/%63allback" does not. Query names are compared after
    // decoding: "%73tate" repeats "state", and a repeat is refused even when both values are
    // equal. Placed behind a scheme and host, ":8080" would read as a port and "@example.com" as
    // the real host, so a target must begin with its own slash.
    const Case cases[] = {
        {"code and state", "/callback?code=abc&state=xyz", url::FormPairs{{"code", "abc"}, {"state", "xyz"}}},
        {"order kept", "/callback?state=xyz&code=abc", url::FormPairs{{"state", "xyz"}, {"code", "abc"}}},
        {"plus and escapes", "/callback?code=a+b%21", url::FormPairs{{"code", "a b!"}}},
        {"escaped UTF-8", "/callback?error_description=%E2%86%92",
         url::FormPairs{{"error_description", "\u2192"}}},
        {"bad UTF-8 repaired", "/callback?code=%FF", url::FormPairs{{"code", "\ufffd"}}},
        {"no query", "/callback", url::FormPairs{}},
        {"empty query", "/callback?", url::FormPairs{}},
        {"empty pieces skipped", "/callback?&&code=c&", url::FormPairs{{"code", "c"}}},
        {"names without values", "/callback?flag&code=", url::FormPairs{{"flag", ""}, {"code", ""}}},
        {"names differ by case", "/callback?a=1&A=2", url::FormPairs{{"a", "1"}, {"A", "2"}}},
        {"dot segments resolved", "/a/../callback?code=c", url::FormPairs{{"code", "c"}}},
        {"single dot resolved", "/./callback?code=c", url::FormPairs{{"code", "c"}}},
        {"trailing slash", "/callback/", std::nullopt},
        {"escaped letter in the path", "/%63allback?code=c", std::nullopt},
        {"other path", "/favicon.ico", std::nullopt},
        {"upper case path", "/CALLBACK?code=c", std::nullopt},
        {"path parameter", "/callback;x?code=c", std::nullopt},
        {"double slash", "//callback?code=c", std::nullopt},
        {"repeated name", "/callback?state=a&state=a&code=c", std::nullopt},
        {"repeated after decoding", "/callback?state=a&%73tate=b", std::nullopt},
        {"fragment", "/callback?code=c#x", std::nullopt},
        {"empty fragment", "/callback?code=c#", std::nullopt},
        {"no leading slash", "callback?code=c", std::nullopt},
        {"port smuggled in front", ":8080/callback?code=c", std::nullopt},
        {"host smuggled in front", "@example.com/callback?code=c", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_callback(c.target), c.pairs) << c.name;
}

}  // namespace
}  // namespace velmoran::oauth
