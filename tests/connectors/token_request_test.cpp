// Token requests to a custom connector's authorization server, against the scripted peer: the form on
// the wire, every refusal, the bound on answers, the lifetimes, and the sign-in client's redirects and
// network failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "connectors/token_request.h"
#include "framework/clock.h"
#include "json/record.h"
#include "connectors/support.h"
#include "http/support.h"
#include "support/peer.h"

namespace velmoran::connectors_test {
namespace {

using connectors::Refresh;
using connectors::Tokens;
using custom_connectors::SignInOptions;

constexpr std::int64_t kNow = 1'700'000'000;

using velmoran::testing::run;

class TokenRequest : public ::testing::Test {
protected:
    // Runs before each test builds a client, so no proxy variable is left in the environment when
    // a request is made.
    void SetUp() override {
        clear_proxies();
    }

    // A peer whose token route gives `answers` (ANSWER objects) in turn, the last one from then on.
    void serve(const std::vector<std::string>& answers) {
        std::string all;
        for (const std::string& answer : answers) all += (all.empty() ? "" : ",") + answer;
        // Starting again puts a new peer in the old one's place, with another URL and its own list
        // of requests. A test that counts requests therefore serves once and then asks several
        // times.
        peer_ = testing::Peer::start(R"({"routes":[{"method":"POST","path":"/token","answers":[)" + all + "]}]}");
    }
    // One token request to the peer's token route.
    Result<Tokens> ask_next(Refresh refresh = {}, SignInOptions options = {}) {
        // The endpoint passed in is overwritten, because the peer's URL is known only once it
        // runs; the tests leave it empty. A peer must have been started by serve before this.
        refresh.token_endpoint = peer_->url("/token");
        if (refresh.client_id.empty()) refresh.client_id = "app";
        // The using-declaration above brings the test library's run into this unnamed namespace,
        // where it hides the function of the same name in support.h that runs a shell command.
        return run(custom_connectors::token_request({{"grant_type", "refresh_token"}, {"refresh_token", "r1"}},
                                                    refresh, clock_, options));
    }
    // For a test that needs one answer: starts a peer of its own and asks it once.
    Result<Tokens> ask(const std::string& answer, Refresh refresh = {}, SignInOptions options = {}) {
        serve({answer});
        return ask_next(std::move(refresh), std::move(options));
    }
    // A grant turns into "ok: " and its JSON, so where a refusal was expected the failed
    // comparison shows what was granted.
    static std::string error_of(const Result<Tokens>& r) { return r ? "ok: " + connectors::to_json(*r) : r.error().message; }

    // The 999 ms prove that the clock is cut to whole seconds: a lifetime of 3600 must end at
    // 1700003600, not a second later.
    framework::ManualClock clock_{kNow * 1000 + 999};
    std::unique_ptr<testing::Peer> peer_;
};

TEST(ExpiresIn, TheLifetimeRule) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> want;
    };
    // A number counts if it is written as an integer that fits 64 signed bits; 3600.0 and 36e2 do
    // not, though equal to 3600. A string counts if it is an optional sign and then digits to its
    // end, without spaces or units. Minus zero is read as 0 in a string but not as a number. One
    // past either bound gives no lifetime instead of the nearest value.
    const Case cases[] = {
        {"3600", 3600},
        {"\"3600\"", 3600},
        {"\"+7\"", 7},
        {"\"-5\"", -5},
        {"-5", -5},
        {"\"-0\"", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"\"-9223372036854775808\"", std::numeric_limits<std::int64_t>::min()},
        {"\"9223372036854775807\"", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"\"9223372036854775808\"", std::nullopt},
        {"\"-9223372036854775809\"", std::nullopt},
        {"-0", std::nullopt},
        {"3600.0", std::nullopt},
        {"36e2", std::nullopt},
        {"\" 3600\"", std::nullopt},
        {"\"3600s\"", std::nullopt},
        {"\"1h\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"+\"", std::nullopt},
        {"\"-\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[3600]", std::nullopt},
        {"{\"s\":3600}", std::nullopt},
    };
    for (const Case& c : cases) {
        // The value goes through the JSON reader, as one from a server does, so the spelling of a
        // number is judged and not just its size.
        auto value = json::from_text<json::Value>(c.json);
        ASSERT_TRUE(value) << c.json;
        EXPECT_EQ(connectors::parse_expires_in(*value), c.want) << c.json;
    }
    // An absent key counts as no lifetime, like an unreadable one.
    EXPECT_EQ(connectors::parse_expires_in(std::nullopt), std::nullopt);
}

TEST(ExpiresIn, SumsHoldAtTheBounds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(connectors::expiry_after(kNow, 3600), kNow + 3600);
    // A negative lifetime gives a moment in the past; it is not raised to now.
    EXPECT_EQ(connectors::expiry_after(kNow, -5), kNow - 5);
    // The sum would overflow, which is undefined for signed integers, so it stops at the greatest
    // value. The next line reaches that same value by an exact sum.
    EXPECT_EQ(connectors::expiry_after(kNow, kMax), kMax);
    EXPECT_EQ(connectors::expiry_after(kMax - 1, 1), kMax);
    // The same at the lower end: -1 plus the least value would underflow and stops there, while 0
    // plus it is exact.
    EXPECT_EQ(connectors::expiry_after(-1, kMin), kMin);
    EXPECT_EQ(connectors::expiry_after(0, kMin), kMin);
}

TEST_F(TokenRequest, TheFormOnTheWire) {
    struct Case {
        std::optional<std::string> secret;
        std::string resource;
        std::string want;
    };
    // The caller's fields come first, then the client id, the resource and, if there is one, the
    // secret. A space becomes "+", a tilde "%7E", and the asterisk stays. An empty resource is
    // still sent. An absent secret leaves its key out, but an empty one is sent as
    // "client_secret=", so the two must stay apart.
    const Case cases[] = {
        {std::nullopt, "https://mcp.example/mcp",
         "grant_type=refresh_token&refresh_token=r1&client_id=app+1%7E*&resource=https%3A%2F%2Fmcp.example%2Fmcp"},
        {"s e*cr~t", "", "grant_type=refresh_token&refresh_token=r1&client_id=app+1%7E*&resource=&client_secret=s+e*cr%7Et"},
        {"", "r", "grant_type=refresh_token&refresh_token=r1&client_id=app+1%7E*&resource=r&client_secret="},
    };
    serve({R"({"status":200,"body":"{\"access_token\":\"a\"}"})"});
    std::size_t sent = 0;
    for (const Case& c : cases) {
        Refresh refresh{"", "app 1~*", c.secret, c.resource};
        auto tokens = ask_next(refresh);
        ASSERT_TRUE(tokens) << tokens.error().message;
        auto requests = peer_->requests();
        // One more request for each call: the token request is sent once and not repeated.
        ASSERT_EQ(requests.size(), ++sent);
        EXPECT_EQ(requests.back().body, c.want);
        EXPECT_EQ(requests.back().header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(requests.back().header("Accept"), "application/json");
        // The two literals are joined by the compiler, so VELMORAN_VERSION has to be a string
        // literal.
        EXPECT_EQ(requests.back().header("User-Agent"), "Velmoran/" VELMORAN_VERSION);
        // The secret goes along in the tokens for the next refresh, absent or empty exactly as it
        // came.
        EXPECT_EQ(tokens->oauth->client_secret, c.secret);
    }
}

TEST_F(TokenRequest, AGrantBecomesTokens) {
    struct Case {
        std::string body;
        std::string want;
    };
    Refresh refresh{"", "app", std::nullopt, "res"};
    // The peer's port is not known until it runs, so ENDPOINT marks where the URL goes in; the
    // loop below replaces it.
    const std::string oauth = R"("oauth":{"tokenEndpoint":"ENDPOINT","clientId":"app","resource":"res"})";
    // A lifetime is added to the clock's second: 1700000000 + 3600 gives 1700003600, and "-5"
    // gives 1699999995. An unreadable lifetime costs just its own field and the grant still
    // stands. An access token that is missing, repeated or no string, or text after the object,
    // makes the whole answer unreadable. A null refresh token counts as absent.
    const Case cases[] = {
        {R"({"access_token":"a1","expires_in":"3600","refresh_token":"r2","token_type":"bearer"})",
         R"({"access":"a1","refresh":"r2","expiresAt":1700003600,)" + oauth + "}"},
        {R"({"access_token":"a1","expires_in":3600,"refresh_token":null,"refresh_token_expires_in":"-5"})",
         R"({"access":"a1","expiresAt":1700003600,"refreshExpiresAt":1699999995,)" + oauth + "}"},
        {R"({"access_token":"a1","expires_in":3600.0})", R"({"access":"a1",)" + oauth + "}"},
        {R"({"access_token":"a1","expires_in":true,"refresh_token_expires_in":"+7"})",
         R"({"access":"a1","refreshExpiresAt":1700000007,)" + oauth + "}"},
        {R"({"access_token":"a1","expires_in":9223372036854775807})",
         R"({"access":"a1","expiresAt":9223372036854775807,)" + oauth + "}"},
        {R"({"access_token":"a1","expires_in":"1h"})", R"({"access":"a1",)" + oauth + "}"},
        {R"({"refresh_token":"r2"})", "The server's sign-in answer is unreadable."},
        {R"({"access_token":"a1","access_token":"a2"})", "The server's sign-in answer is unreadable."},
        {R"({"access_token":7})", "The server's sign-in answer is unreadable."},
        {R"({"access_token":"a1"} {})", "The server's sign-in answer is unreadable."},
        {"<html>ok</html>", "The server's sign-in answer is unreadable."},
        {"", "The server's sign-in answer is unreadable."},
    };
    std::vector<std::string> answers;
    // The body is itself text, often JSON, so it is encoded as a JSON string before it goes into
    // the peer's script.
    for (const Case& c : cases) answers.push_back(R"({"status":200,"body":)" + json::to_text(json::Value(c.body)) + "}");
    serve(answers);
    // The peer gives its answers in turn, so this loop must keep the order of the cases and send
    // one request for each.
    for (const Case& c : cases) {
        auto tokens = ask_next(refresh);
        std::string want = c.want;
        // The 8 is the length of ENDPOINT. The sentences of the refusals do not contain it and
        // stay as they are.
        if (auto pos = want.find("ENDPOINT"); pos != std::string::npos) want.replace(pos, 8, peer_->url("/token"));
        // The prefix follows the actual outcome, yet a grant where a refusal was due still fails:
        // its JSON is then compared with "ok: " and the sentence.
        EXPECT_EQ(error_of(tokens), tokens ? "ok: " + want : want) << c.body;
    }
}

TEST_F(TokenRequest, RefusalsAreWordedFromTheirBodies) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // A description that is a string wins over the error code, even an empty one, which leaves
    // nothing after the colon. A null one falls back to the code. Without an error code the
    // description is not used, and the HTTP status words the refusal, as it does for bodies that
    // are no JSON. The 302 names no location to follow, so it is a refusal like the others.
    const Case cases[] = {
        {400, R"({"error":"invalid_grant"})", "The server refused the sign-in: invalid_grant"},
        {400, R"({"error":"invalid_grant","error_description":"The code has expired"})",
         "The server refused the sign-in: The code has expired"},
        {400, R"({"error":"invalid_grant","error_description":""})", "The server refused the sign-in: "},
        {401, R"({"error":"invalid_client","error_description":null})", "The server refused the sign-in: invalid_client"},
        {400, R"({"error_description":"no code"})", "The server refused the sign-in (HTTP 400)."},
        {400, "<html><body>Bad Request</body></html>", "The server refused the sign-in (HTTP 400)."},
        {503, "", "The server refused the sign-in (HTTP 503)."},
        {302, "", "The server refused the sign-in (HTTP 302)."},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases)
        answers.push_back(R"({"status":)" + std::to_string(c.status) + R"(,"body":)" +
                          json::to_text(json::Value(c.body)) + "}");
    serve(answers);
    for (const Case& c : cases) EXPECT_EQ(error_of(ask_next()), c.want) << c.status << " " << c.body;
}

TEST_F(TokenRequest, AnswersAreBoundWhateverTheirStatus) {
    // A refusal of exactly the bound is read (and is not JSON); one byte more is refused before reading.
    struct Case {
        std::string answer;
        std::string want;
    };
    // The bound is 65,536 bytes for grants and refusals alike. The last answer is chunked and so
    // declares no length; the bound must be kept while the pieces come in. Each has 7 bytes, so
    // 9,362 of them make 65,534 and the next one goes past it.
    const Case cases[] = {
        {R"({"status":400,"big":{"bytes":65536,"chunk":4096}})", "The server refused the sign-in (HTTP 400)."},
        {R"({"status":400,"big":{"bytes":65537,"chunk":4096}})", "The server's answer is too large."},
        {R"({"status":200,"big":{"bytes":65536,"chunk":65536}})", "The server's sign-in answer is unreadable."},
        {R"({"status":200,"big":{"bytes":65537,"chunk":65537}})", "The server's answer is too large."},
        {R"({"status":200,"chunked":true,"big":{"bytes":70000,"chunk":7}})", "The server's answer is too large."},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases) answers.push_back(c.answer);
    serve(answers);
    for (const Case& c : cases) EXPECT_EQ(error_of(ask_next()), c.want) << c.answer;
}

TEST_F(TokenRequest, AGrantOfExactlyTheBoundIsRead) {
    // {"access_token":"aaa…"} padded with spaces inside the object up to 65,536 bytes.
    std::string body = R"({"access_token":"a1")";
    // One byte is left for the closing brace: the text so far has 20, so 65,515 spaces follow and
    // the brace makes 65,536.
    body += std::string(65536 - body.size() - 1, ' ');
    body += "}";
    ASSERT_EQ(body.size(), 65536u);
    auto tokens = ask(R"({"status":200,"body":)" + json::to_text(json::Value(body)) + "}");
    ASSERT_TRUE(tokens) << tokens.error().message;
    EXPECT_EQ(tokens->access, "a1");
}

TEST_F(TokenRequest, PiecesAndBrokenBodies) {
    std::string chunks;
    // Each of the 29 characters travels as a chunk of its own, so the answer has to be put
    // together in full before it is parsed.
    for (char c : std::string(R"({"access_token":"one-by-one"})")) {
        if (!chunks.empty()) chunks += ",";
        chunks += R"({"data":)" + json::to_text(json::Value(std::string(1, c))) + "}";
    }
    auto pieces = ask(R"({"status":200,"chunked":true,"chunks":[)" + chunks + "]}");
    ASSERT_TRUE(pieces) << pieces.error().message;
    EXPECT_EQ(pieces->access, "one-by-one");

    // The first answer holds a complete grant of 20 bytes but announces 100 and then closes; it
    // must not be taken for a grant. The second is cut after 5 bytes, and its status of 400 does
    // not turn it into a refusal.
    const std::string broken[] = {
        R"({"status":200,"headers":[["Connection","close"]],"body":"{\"access_token\":\"a\"}","content_length":100})",
        R"({"status":400,"body":"{\"error\":\"invalid_grant\"}","reset_after_bytes":5})",
    };
    for (const std::string& answer : broken) {
        auto tokens = ask(answer);
        ASSERT_FALSE(tokens) << answer;
        EXPECT_TRUE(tokens.error().message.starts_with("The server's answer broke off: ")) << tokens.error().message;
        // A reason has to follow the fixed words, whose own length is the measure here.
        EXPECT_GT(tokens.error().message.size(), std::string_view("The server's answer broke off: ").size());
    }
}

TEST_F(TokenRequest, NoAnswerIsWordedAsTheNetworkFailure) {
    // Calls token_request directly, since ask_next would put the fixture peer's URL in place of
    // this one, where nothing accepts the connection.
    Refresh refresh{"http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/token", "app", {}, ""};
    auto refused = run(custom_connectors::token_request({}, refresh, clock_));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Couldn't reach the server's sign-in")) << refused.error().message;

    SignInOptions shortened;
    // The limit of 300 ms runs out long before the peer's 5,000 ms delay, so the test sees a
    // timeout without waiting for the answer.
    shortened.total = std::chrono::milliseconds(300);
    auto stalled = ask(R"({"status":200,"delay_head_ms":5000,"body":"{}"})", {}, shortened);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().message.starts_with("Couldn't reach the server's sign-in")) << stalled.error().message;

    testing::PeerOptions tls;
    tls.tls = true;
    // The certificate is signed by itself, so no authority vouches for it and the client has to
    // refuse the connection.
    tls.certificate = &testing::self_signed_certificate();
    auto untrusted = testing::Peer::start(R"({"default":{"status":200,"body":"{}"}})", tls);
    Refresh to_tls{untrusted->url("/token"), "app", {}, ""};
    SignInOptions pinned;
    // The pin leads the host name to the local peer and its port, so this failure comes from the
    // certificate and not from a failed lookup.
    pinned.pins = {{"localhost", 0, "127.0.0.1", untrusted->port()}};
    auto self_signed = run(custom_connectors::token_request({}, to_tls, clock_, pinned));
    ASSERT_FALSE(self_signed);
    EXPECT_TRUE(self_signed.error().message.starts_with("Couldn't reach the server's sign-in")) << self_signed.error().message;

    // The three reasons differ from one another.
    EXPECT_NE(refused.error().message, stalled.error().message);
    EXPECT_NE(refused.error().message, self_signed.error().message);
    EXPECT_NE(stalled.error().message, self_signed.error().message);
    // The connection fails before the form is sent, so the peer that could not prove itself saw no
    // token request.
    EXPECT_TRUE(untrusted->requests().empty());
}

TEST_F(TokenRequest, TheSignInClientFollowsFourRedirectsToWebAddressesOnly) {
    // /r0 → /r1 → … → /r5, then the token; each hop is a 307, so the POST and its body go along.
    std::string routes;
    // Builds /r0 to /r4, each pointing to the next number; /r5 is added after the loop and ends
    // the chain with the token.
    for (int i = 0; i < 5; ++i) {
        routes += R"({"path":"/r)" + std::to_string(i) + R"(","answers":[{"status":307,"headers":[["Location","/r)" +
                  std::to_string(i + 1) + R"("]]}]},)";
    }
    routes += R"({"path":"/r5","answers":[{"status":200,"body":"{\"access_token\":\"far\"}"}]},)";
    routes += R"({"path":"/out","answers":[{"status":307,"headers":[["Location","http://example.com/token"]]}]},)";
    routes += R"({"path":"/tok","answers":[{"status":200,"body":"{\"access_token\":\"near\"}"}]})";
    auto peer = testing::Peer::start(R"({"routes":[)" + routes + "]}");

    auto client = custom_connectors::sign_in_client();
    ASSERT_TRUE(client) << client.error().message;
    // read_answer hands back the head and body whatever the status, so a redirect that was not
    // followed is a result to look into and not an error.
    auto fetch = [&](std::string path) {
        return run(custom_connectors::read_answer(*client, client->request("POST", peer->url(path))));
    };
    // Four hops from /r1 reach /r5; from /r0 the fifth 3xx is the answer.
    auto four = fetch("/r1");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->head.status, 200);
    EXPECT_EQ(four->body, R"({"access_token":"far"})");
    auto five = fetch("/r0");
    ASSERT_TRUE(five);
    // The requests to /r0, /r1, /r2, /r3 and /r4 use up the four hops, so the redirect from /r4
    // comes back unfollowed, still naming /r5.
    EXPECT_EQ(five->head.status, 307);
    EXPECT_EQ(five->head.header("Location"), "/r5");
    // Plain http to another computer is not followed.
    auto out = fetch("/out");
    ASSERT_TRUE(out);
    // The chains above ran over plain http too, but stayed on this computer; here it is the other
    // host that stops the hop, and the POST body is not sent on to it.
    EXPECT_EQ(out->head.status, 307);
    // Five requests each for the two chains (four hops apiece), one for the refused hop.
    EXPECT_EQ(peer->requests().size(), 5u + 5u + 1u);
}

}  // namespace
}  // namespace velmoran::connectors_test
