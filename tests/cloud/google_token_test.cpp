// The token exchange against a fake endpoint that verifies every assertion with PyJWT, reached at the
// real endpoint address through a host pin; the cache's renewal on a manual clock.
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "cloud/google.h"
#include "cloud/google_keys.h"
#include "cloud/google_token_peer.h"
#include "framework/clock.h"
#include "http/support.h"
#include "support/peer.h"

namespace velmoran::google {
namespace {

using std::chrono::seconds;
using test::TokenPeer;

// The service account's email and the issuer the fake is told to expect both come from here, so an
// assertion made for account() passes the fake's claims check.
constexpr std::string_view kIssuer = "runner@velmoran-test.iam.gserviceaccount.com";

using testing::run;

// Throws on failure because it returns a value and initialises a member, where gtest's fatal
// assertions can't be used; gtest reports the exception as a failed test.
std::shared_ptr<http::Client> client_trusting(const std::string& ca_pem) {
    http::ClientOptions options;
    options.extra_ca_pem = ca_pem;
    // A proxy set on the machine would otherwise get the requests meant for the loopback peer.
    options.use_system_proxy = false;
    auto client = http::Client::create(options);
    if (!client) throw std::runtime_error(client.error().message);
    return *client;
}

// The id is the key of the token's entry in the cache, so two accounts that differ only in it are
// renewed separately.
ServiceAccount account(std::string id = "vertex-1a2b3c4d") {
    return ServiceAccount{std::move(id), std::string(kIssuer), "0123abcd", test::keys().rsa_pkcs8_der};
}

// One connection's token exchanges through a fake with the given answers, on a clock of its own.
struct Exchange {
    // Must stay declared before `client`: members are initialised in declaration order, and the
    // client's trust is built from this peer's CA.
    TokenPeer peer;
    std::shared_ptr<http::Client> client = client_trusting(peer.ca_pem());
    // Starts at the real time: the fake, like Google, checks that the assertion is current.
    framework::ManualClock clock{framework::SystemClock().now_ms()};
    // Each Exchange starts with an empty cache, so its first token always needs an exchange.
    TokenCache cache;

    // The answers are used in order, and the last one is repeated when they run out; several tests
    // list one answer and exchange twice.
    explicit Exchange(std::vector<TokenPeer::Answer> answers) : peer(answers, std::string(kIssuer)) {}

    // The pins lead the real endpoint's address to the peer, while `run` drives the coroutine to
    // its end, so the tests read as plain sequential code.
    Result<std::string> token(ServiceAccount who = account()) {
        return run(access_token(std::move(who), cache, *client, clock, TokenExchange{peer.pins()}));
    }
    // Folds token and failure into one string, so a table can compare either; the "error: " prefix
    // keeps a message from passing for a token.
    std::string outcome(ServiceAccount who = account()) {
        auto got = token(std::move(who));
        return got ? *got : "error: " + got.error().message;
    }
    // Counts what reached the peer, including assertions it refused.
    std::size_t exchanges() const { return peer.log().size(); }
};

TEST(GoogleToken, ExchangedThenCachedUntil300SecondsBeforeExpiry) {
    // A life of 1800 s less the 300 s margin makes the first token reusable for 1500 s.
    Exchange e({{200, R"({"access_token":"ya29.first","expires_in":1800,"token_type":"Bearer"})"},
                {200, R"({"access_token":"ya29.second","expires_in":3599})"}});
    EXPECT_EQ(e.outcome(), "ya29.first");
    ASSERT_EQ(e.exchanges(), 1u);
    const json::Value first = e.peer.log()[0];
    EXPECT_TRUE(first.get("ok")->as_bool()) << json::to_text(first);
    // The claims carry the wall clock of the moment of the exchange.
    EXPECT_EQ(first.get("claims")->get("iat")->as_u64(), static_cast<std::uint64_t>(e.clock.now_ms() / 1000));

    // 301 s of life are left here, one more than the margin.
    e.clock.advance(seconds(1499));
    EXPECT_EQ(e.outcome(), "ya29.first");
    EXPECT_EQ(e.exchanges(), 1u) << "a fresh token costs no exchange";

    e.clock.advance(seconds(1));  // 1500 s: 300 s before the expiry
    EXPECT_EQ(e.outcome(), "ya29.second");
    ASSERT_EQ(e.exchanges(), 2u);
    EXPECT_TRUE(e.peer.log()[1].get("ok")->as_bool());
    // The clock moved 1499 + 1 whole seconds, so the division of milliseconds by 1000 can't shift
    // the difference.
    EXPECT_EQ(e.peer.log()[1].get("claims")->get("iat")->as_u64(),
              e.peer.log()[0].get("claims")->get("iat")->as_u64() + 1500)
        << "a new assertion at the new time";

    // Another connection has its own entry.
    EXPECT_EQ(e.outcome(account("vertex-other")), "ya29.second");
    // Both listed answers are used up by now, so the token text is the second one again; only this
    // count shows that a new exchange took place.
    EXPECT_EQ(e.exchanges(), 3u);
}

TEST(GoogleToken, LifetimesThatCannotBeReadCountAsAnHour) {
    struct Case {
        std::string_view name;
        std::string body;
        std::int64_t reused_until;  // seconds after the exchange the token is still reused
    };
    // An unreadable lifetime gives 3600 - 300 = 3300 s of reuse, so 3299 is the last fresh second.
    // Were the float or the string read as 1800, renewal would come at 1500 s already. Zero is a
    // readable value and leaves nothing to reuse, and 301 leaves a single second.
    const Case cases[] = {
        {"missing", R"({"access_token":"t"})", 3299},
        {"a float", R"({"access_token":"t","expires_in":1800.0})", 3299},
        {"negative", R"({"access_token":"t","expires_in":-5})", 3299},
        {"a string", R"({"access_token":"t","expires_in":"1800"})", 3299},
        {"zero", R"({"access_token":"t","expires_in":0})", -1},
        {"short", R"({"access_token":"t","expires_in":301})", 0},
    };
    for (const Case& c : cases) {
        Exchange e({{200, c.body}});
        ASSERT_EQ(e.outcome(), "t") << c.name;
        // -1 marks a token that is never reused, so there is no fresh moment to check.
        if (c.reused_until >= 0) {
            e.clock.advance(seconds(c.reused_until));
            EXPECT_EQ(e.outcome(), "t") << c.name;
            EXPECT_EQ(e.exchanges(), 1u) << c.name << ": still fresh at " << c.reused_until << " s";
        }
        e.clock.advance(seconds(1));
        EXPECT_EQ(e.outcome(), "t") << c.name;
        EXPECT_EQ(e.exchanges(), 2u) << c.name << ": renewed at " << c.reused_until + 1 << " s";
    }
}

TEST(GoogleToken, HugeLifetimesSaturate) {
    // The lifetime is the largest unsigned 64-bit number. Unchecked arithmetic on it could wrap to
    // a moment in the past, and the second call would then fetch "never".
    Exchange e({{200, R"({"access_token":"forever","expires_in":18446744073709551615})"},
                {200, R"({"access_token":"never"})"}});
    EXPECT_EQ(e.outcome(), "forever");
    e.clock.advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_EQ(e.outcome(), "forever");
    EXPECT_EQ(e.exchanges(), 1u);
}

TEST(GoogleToken, RefusalTexts) {
    struct Case {
        std::string_view name;
        int status;
        std::string body;
        std::string_view expected;
    };
    // The description wins over the error code, a value that isn't text is passed over for the
    // next one, and "no reason given" is the last resort. A 200 without a text token is a refusal
    // too.
    const Case cases[] = {
        {"both reasons", 400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
         "Google refused the service account key (HTTP 400): Invalid JWT Signature."},
        {"only the error", 401, R"({"error":"unauthorized_client"})",
         "Google refused the service account key (HTTP 401): unauthorized_client"},
        {"a description that is not text", 400, R"({"error":"invalid_grant","error_description":5})",
         "Google refused the service account key (HTTP 400): invalid_grant"},
        {"no reason", 403, R"({"status":"denied"})",
         "Google refused the service account key (HTTP 403): no reason given"},
        {"not JSON", 503, "<html>unavailable</html>",
         "Google refused the service account key (HTTP 503): no reason given"},
        {"success without a token", 200, R"({"expires_in":3600})",
         "Google refused the service account key (HTTP 200): no reason given"},
        {"a token that is not text", 200, R"({"access_token":42,"error":"odd"})",
         "Google refused the service account key (HTTP 200): odd"},
        {"success that is not JSON", 200, "ya29.plain",
         "Google refused the service account key (HTTP 200): no reason given"},
    };
    for (const Case& c : cases) {
        Exchange e({{c.status, c.body}, {200, R"({"access_token":"later"})"}});
        EXPECT_EQ(e.outcome(), fmt::format("error: {}", c.expected)) << c.name;
        EXPECT_EQ(e.outcome(), "later") << c.name << ": a refusal leaves nothing in the cache";
        EXPECT_EQ(e.exchanges(), 2u) << c.name;
    }
}

TEST(GoogleToken, TheFakeRefusesAnAssertionItCannotVerify) {
    // The token is handed out only if the assertion verifies; otherwise the fake sends its own 400
    // in place of this answer.
    Exchange e({{200, R"({"access_token":"should not be given"})"}});
    // Signed by another key than the one the fake knows.
    const std::string other =
        test::run(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | "
                              "openssl pkcs8 -topk8 -nocrypt "
                              "-outform DER"));
    // Only the key differs from the good account, so the signature alone can cause the refusal.
    ServiceAccount stranger = account();
    stranger.private_key = other;
    auto refused = e.token(stranger);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(
        "Google refused the service account key (HTTP 400): Invalid JWT: InvalidSignatureError"))
        << refused.error().message;

    // Issued by another account.
    ServiceAccount impostor = account();
    // The key is the right one again, so the signature holds and the check gets as far as the
    // claims.
    impostor.client_email = "someone@else.iam.gserviceaccount.com";
    auto wrong_issuer = e.token(impostor);
    ASSERT_FALSE(wrong_issuer);
    EXPECT_TRUE(
        wrong_issuer.error().message.starts_with("Google refused the service account key (HTTP 400): claims"))
        << wrong_issuer.error().message;
    // Both attempts used the same id, so the second request also shows that the first refusal
    // wasn't cached.
    EXPECT_EQ(e.exchanges(), 2u);
}

TEST(GoogleToken, UnreadableSavedKeySendsNothing) {
    Exchange e({{200, R"({"access_token":"t"})"}});
    ServiceAccount broken = account();
    // Signing fails before there is an assertion to send, which is why the peer's log stays empty
    // below.
    broken.private_key = "not a key";
    EXPECT_EQ(e.outcome(broken), "error: The saved Google key can't be read; add the key file again.");
    EXPECT_EQ(e.exchanges(), 0u);
}

TEST(GoogleToken, EndpointThatCannotBeReached) {
    TokenCache cache;
    // No fake verifies an assertion here, so the clock needn't start at the real time.
    framework::ManualClock clock;
    auto client = client_trusting("");
    // The pin leads the token host to a loopback port that refuses connections, so the failure
    // needs no outside network.
    std::vector<http::HostPin> pins{
        {std::string(test::kTokenHost), test::kHttpsPort, "127.0.0.1", testing::refused_port()}};
    auto refused = run(access_token(account(), cache, *client, clock, TokenExchange{pins}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Couldn't reach the provider: the server refused the connection (is it running?).");

    // An endpoint that never answers is given up at the limit, which the test sets short.
    Exchange silent({{200, R"({"access_token":"too late"})", 30'000}});
    auto late = run(access_token(account(), silent.cache, *silent.client, silent.clock,
                                 TokenExchange{silent.peer.pins(), std::chrono::milliseconds(300)}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message,
              "Couldn't reach the provider: it took too long to answer. Try again; if it keeps happening, "
              "check the "
              "connection (or the server's address).");
    // Looks in the cache directly, under account()'s default id: a timed-out exchange must leave
    // no entry behind.
    EXPECT_EQ(silent.cache.fresh("vertex-1a2b3c4d", silent.clock.steady_now()), std::nullopt);
}

}  // namespace
}  // namespace velmoran::google
