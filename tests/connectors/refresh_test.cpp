// The account website's token route, GitHub's user and the token step, against scripted peers over TLS
// under the real hosts' names, with the sign-ins in the real Secret Service of a private session and
// the time on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/race.h"
#include "connectors/account_tokens.h"
#include "connectors/refresh.h"
#include "connectors/storage.h"
#include "framework/clock.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "lib/setup.h"
#include "connectors/support.h"
#include "support/peer.h"

namespace velmoran::connectors_test {
namespace {

using connectors::Tokens;
using connectors::Transport;

// Neither name needs to resolve: the pins in site_ lead both to 127.0.0.1. The peer serves TLS
// under the same two names, so a host added to the pins has to be added to tls_hosts as well.
constexpr std::string_view kAccountHost = "accounts.velmoran.test";
constexpr std::string_view kGitHubApiHost = "api.github.test";
// In seconds, while the manual clock takes milliseconds. Expected expiries are written out as
// literals derived from it, such as 1700003600 for kNow + 3600 and 1699999995 for kNow - 5, so a
// new value here means changing those too.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kService(lib::kTestAppIdentifier);

// Gives each test a runtime, a manual clock, an account website and one shared Connectors. The
// test thread starts coroutines on the runtime's workers and blocks on their futures, so the
// assertions in a test body run on the test thread while the peer and the workers do the rest.
class Tokened : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp before runtime_ is made, and GoogleTest still calls
        // TearDown, which is why that checks the pointer.
        if (!::getenv("VELMORAN_TEST_KEYRING")) GTEST_SKIP() << "needs the private keyring of with-keyring.sh";
        clear_proxies();
        framework::Runtime::Options options;
        options.workers = 2;
        options.clock = clock_;
        runtime_ = std::make_unique<framework::Runtime>(options);
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so connectors_ and peer_ go before runtime_.
        // Stopping here comes ahead of both.
        if (runtime_) runtime_->stop();
    }

    // Starts the peer over TLS for both hosts; the Website pins them to it.
    void serve(const std::string& script) {
        testing::PeerOptions options;
        options.tls = true;
        options.tls_hosts = {std::string(kAccountHost), std::string(kGitHubApiHost)};
        peer_ = testing::Peer::start(script, options);
        // Tests call serve() before sign_in_account() and step(): the device token is saved
        // through site_, and context() copies site_ as it stands at that moment.
        site_.origin = "https://" + std::string(kAccountHost);
        site_.service = kService;
        // The CA and the port belong to the running peer, so they can be filled in only after
        // Peer::start.
        site_.extra_ca_pem = peer_->ca_pem();
        site_.pins = {{std::string(kAccountHost), 0, "127.0.0.1", peer_->port()},
                      {std::string(kGitHubApiHost), 0, "127.0.0.1", peer_->port()}};
    }
    // One route answering POSTs to the GitHub connector's token path.
    void serve_token_route(const std::string& answers) {
        // The answers are JSON objects separated by commas, spliced into the array as they are.
        // The peer gives them in order, one per request, and repeats the last one when more
        // requests come; TheDueTest renews five times from a single answer.
        serve(R"({"routes":[{"method":"POST","path":"/api/account/connectors/github/token","answers":[)" + answers +
              "]}]}");
    }
    // ASSERT_TRUE returns from this helper only, so after a failed save the test is marked as
    // failed but its body goes on.
    void sign_in_account() { ASSERT_TRUE(account::save_device_token(site_, "device-1")); }

    // Blocks the calling thread until the coroutine has ended on a worker; an exception thrown in
    // it comes out of get(). Call it from the test thread, since a worker waiting here could not
    // drive the work it waits for.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime_->executor(), std::move(work), boost::asio::use_future).get();
    }

    // Built anew for each step, with its own copy of site_ but a pointer to the same connectors_.
    // That shared object holds refresh_lock, which is what lets separate steps wait for one
    // another.
    connectors::TokenContext context() {
        connectors::TokenContext c;
        c.connectors = &connectors_;
        c.runtime = runtime_.get();
        c.service = kService;
        c.website = site_;
        return c;
    }
    Result<std::string> step(Transport transport, std::string id, std::string account, bool force) {
        return run(connectors::refresh_tokens(context(), std::move(transport), std::move(id), std::move(account), force));
    }
    // The prefix keeps success apart from failure: "token: " with nothing after it is a success
    // with an empty token, not an error.
    static std::string text_of(const Result<std::string>& r) { return r ? "token: " + *r : r.error().message; }
    // Three outcomes stay apart: a failed read gives "error: ...", a read that finds no entry
    // gives "none", and an entry gives its JSON.
    std::string stored(std::string_view id, std::string_view account) {
        auto tokens = connectors::read_tokens(kService, id, account);
        if (!tokens) return "error: " + tokens.error().message;
        return *tokens ? connectors::to_json(**tokens) : "none";
    }
    // The text goes through Tokens and is written again on saving. A test that compares stored()
    // with its own input therefore has to use the serializer's key order: access, refresh,
    // expiresAt, refreshExpiresAt.
    void store(std::string_view id, std::string_view account, std::string_view json) {
        auto tokens = json::from_text<Tokens>(json);
        ASSERT_TRUE(tokens) << tokens.error().message;
        ASSERT_TRUE(connectors::save_tokens(kService, id, account, *tokens));
    }

    // Shared with the runtime through its options. No test here moves it, so expiry times come out
    // the same however long a test takes.
    std::shared_ptr<framework::ManualClock> clock_ = std::make_shared<framework::ManualClock>(kNow * 1000);
    std::unique_ptr<framework::Runtime> runtime_;
    std::unique_ptr<testing::Peer> peer_;
    account::Website site_;
    connectors::Connectors connectors_;
};

json::Value refresh_body(std::string token) {
    json::Object body;
    body.set("grant", json::Value("refresh"));
    body.set("refreshToken", json::Value(std::move(token)));
    return json::Value(std::move(body));
}

// The bracketed status appears only if the error carries one, so a failure before any HTTP answer
// reads differently from a refusal by the website. Success is shown as JSON, where an absent field
// is simply missing.
std::string swap_text(const connectors::Requested<Tokens>& r) {
    if (!r) return r.error().message + (r.error().status ? " [" + std::to_string(*r.error().status) + "]" : "");
    return connectors::to_json(*r);
}

// The scripted answer would succeed, so a request sent by mistake would show both in the text and
// in the peer's list.
TEST_F(Tokened, TheAccountRouteSendsNothingWithoutADeviceToken) {
    serve_token_route(R"({"status":200,"body":"{\"accessToken\":\"a\"}"})");
    auto swapped = run(connectors::account_token_swap(site_, "github", refresh_body("r1"), *clock_));
    EXPECT_EQ(swap_text(swapped), "Sign in to your account first (Settings → Account).");
    EXPECT_TRUE(peer_->requests().empty());
}

// Each case uses up exactly one scripted answer. A retry or a skipped request would shift the
// answers of the cases after it, and the count at the end would no longer match the table.
TEST_F(Tokened, TheAccountRouteAnswers) {
    struct Case {
        std::string answer;
        std::string want;
    };
    // Lifetimes are added to kNow: 3600 gives 1700003600 and -5 gives 1699999995. A null counts as
    // absent, but a string, 3600.0 or 9223372036854775808 (one above the largest int64) makes the
    // whole answer unreadable, as do a second document and a repeated key. 401 and 429 have fixed
    // sentences whatever the body says. For 403 the body's "error" text is shown if it can be
    // read, otherwise the status. The 70000-byte bodies show that an oversized error body still
    // leaves the status to decide.
    const Case cases[] = {
        {R"({"status":200,"body":"{\"accessToken\":\"a1\"}"})", R"({"access":"a1"})"},
        {R"({"status":200,"body":"{\"accessToken\":\"a1\",\"refreshToken\":\"r2\",\"expiresIn\":3600,\"refreshTokenExpiresIn\":-5,\"extra\":[1]}"})",
         R"({"access":"a1","refresh":"r2","expiresAt":1700003600,"refreshExpiresAt":1699999995})"},
        {R"({"status":201,"body":"{\"accessToken\":\"a1\",\"refreshToken\":null,\"expiresIn\":null}"})", R"({"access":"a1"})"},
        {R"({"status":200,"body":"{\"accessToken\":\"a1\",\"expiresIn\":\"3600\"}"})",
         "The account website sent an unreadable answer. [200]"},
        {R"({"status":200,"body":"{\"accessToken\":\"a1\",\"expiresIn\":3600.0}"})",
         "The account website sent an unreadable answer. [200]"},
        {R"({"status":200,"body":"{\"accessToken\":\"a1\",\"expiresIn\":9223372036854775808}"})",
         "The account website sent an unreadable answer. [200]"},
        {R"({"status":200,"body":"{\"accessToken\":\"a1\"} {\"accessToken\":\"a2\"}"})",
         "The account website sent an unreadable answer. [200]"},
        {R"({"status":200,"body":"{\"accessToken\":\"a1\",\"accessToken\":\"a2\"}"})",
         "The account website sent an unreadable answer. [200]"},
        {R"({"status":200,"body":""})", "The account website sent an unreadable answer. [200]"},
        {R"({"status":401,"body":"{\"error\":\"Device revoked\"}"})",
         "Your account sign-in has expired. Sign in again (Settings → Account). [401]"},
        {R"({"status":429,"body":"{\"error\":\"Slow down\"}"})", "Too many attempts. Wait a minute and try again. [429]"},
        {R"({"status":401,"big":{"bytes":70000,"chunk":7000}})",
         "Your account sign-in has expired. Sign in again (Settings → Account). [401]"},
        {R"({"status":403,"body":"{\"error\":\"GitHub is not linked to this account.\",\"code\":7}"})",
         "GitHub is not linked to this account. [403]"},
        {R"({"status":403,"body":"<html><body>Forbidden</body></html>"})", "The account website answered HTTP 403. [403]"},
        {R"({"status":403,"body":""})", "The account website answered HTTP 403. [403]"},
        {R"({"status":500,"body":"{\"message\":\"boom\"}"})", "The account website answered HTTP 500. [500]"},
        {R"({"status":502,"big":{"bytes":70000,"chunk":7000}})", "The account website answered HTTP 502. [502]"},
    };
    // Built from the same table the loop walks, so answers and expectations cannot get out of
    // step.
    serve_token_route([&] {
        std::string all;
        for (const Case& c : cases) all += (all.empty() ? "" : ",") + c.answer;
        return all;
    }());
    sign_in_account();
    for (const Case& c : cases) {
        auto swapped = run(connectors::account_token_swap(site_, "github", refresh_body("r1"), *clock_));
        EXPECT_EQ(swap_text(swapped), c.want) << c.answer;
    }
    auto requests = peer_->requests();
    // Fatal on a mismatch, because the lines below index the first request.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].body, R"({"grant":"refresh","refreshToken":"r1"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer device-1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The pin changes only where the connection goes. The Host header keeps the site's name,
    // without the peer's port.
    EXPECT_EQ(requests[0].header("Host"), kAccountHost);
}

// The keys are set in the order redirectUri, grant, codeVerifier, code and go out sorted, so the
// bytes on the wire don't depend on how the caller built the body. The id "c-1" also becomes part
// of the path.
TEST_F(Tokened, AnExchangeBodyIsWrittenInKeyOrder) {
    serve(R"({"routes":[{"method":"POST","path":"/api/account/connectors/c-1/token","answers":[{"status":204}]}]})");
    sign_in_account();
    json::Object body;
    body.set("redirectUri", json::Value("http://127.0.0.1:5/callback"));
    body.set("grant", json::Value("code"));
    body.set("codeVerifier", json::Value("v"));
    body.set("code", json::Value("c"));
    // Unlike account_token_swap, this call hands back the HTTP answer itself, so an empty 204 is a
    // success here and no tokens are parsed from it.
    auto answer = run(connectors::account_token_request(site_, "c-1", json::Value(std::move(body))));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->head.status, 204);
    ASSERT_EQ(peer_->requests().size(), 1u);
    EXPECT_EQ(peer_->requests()[0].body,
              R"({"code":"c","codeVerifier":"v","grant":"code","redirectUri":"http://127.0.0.1:5/callback"})");
}

// Results are written as "login|name", with "-" for no name. A null, empty or blank name counts as
// none, while " a " keeps its spaces: blankness is tested, but nothing is trimmed. A missing name
// is accepted; a missing login makes the profile unreadable.
TEST_F(Tokened, TheGitHubUser) {
    struct Case {
        std::string answer;
        std::string want;
    };
    const Case cases[] = {
        {R"({"status":200,"body":"{\"login\":\"octo\",\"name\":\"Octo Cat\",\"id\":1}"})", "octo|Octo Cat"},
        {R"({"status":200,"body":"{\"login\":\"octo\",\"name\":\" a \"}"})", "octo| a "},
        {R"({"status":200,"body":"{\"login\":\"octo\",\"name\":null}"})", "octo|-"},
        {R"({"status":200,"body":"{\"login\":\"octo\",\"name\":\"\"}"})", "octo|-"},
        {R"({"status":200,"body":"{\"login\":\"octo\",\"name\":\" \\t \"}"})", "octo|-"},
        {R"({"status":200,"body":"{\"login\":\"octo\"}"})", "octo|-"},
        {R"({"status":200,"body":"{\"name\":\"Octo\"}"})", "GitHub sent an unreadable profile. [200]"},
        {R"({"status":200,"body":"<html></html>"})", "GitHub sent an unreadable profile. [200]"},
        {R"({"status":401,"body":"{\"message\":\"Bad credentials\"}"})",
         "GitHub didn't accept the new sign-in (HTTP 401). [401]"},
    };
    std::string answers;
    for (const Case& c : cases) answers += (answers.empty() ? "" : ",") + c.answer;
    serve(R"({"routes":[{"method":"GET","path":"/user","answers":[)" + answers + "]}]}");
    for (const Case& c : cases) {
        auto user = run(connectors::fetch_github_user(site_, "https://" + std::string(kGitHubApiHost), "gh-token"));
        // An error without a status would print as [0], which matches no expected text, so a
        // failed connection cannot pass for an HTTP answer.
        const std::string got = user ? user->login + "|" + user->name.value_or("-")
                                     : user.error().message + " [" + std::to_string(user.error().status.value_or(0)) + "]";
        EXPECT_EQ(got, c.want) << c.answer;
    }
    const auto request = peer_->requests().at(0);
    EXPECT_EQ(request.target, "/user");
    std::vector<std::string> names;
    // Keeps the headers in the order they were sent, so the comparison below fails on a duplicate
    // as well as on a missing or changed one.
    for (const auto& header : request.headers)
        if (header.first == "Authorization" || header.first == "Accept" || header.first == "X-GitHub-Api-Version")
            names.push_back(header.first + ": " + header.second);
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization: Bearer gh-token", "Accept: application/vnd.github+json",
                                               "X-GitHub-Api-Version: 2022-11-28"}));
    EXPECT_EQ(request.header("User-Agent"), "Velmoran/" VELMORAN_VERSION);
}

// Calls no serve(), so site_ is filled by hand, with both hosts pinned to ports that refuse
// connections.
TEST_F(Tokened, NoAnswerFromEitherHost) {
    site_.origin = "https://" + std::string(kAccountHost);
    site_.service = kService;
    site_.pins = {{std::string(kAccountHost), 0, "127.0.0.1", testing::refused_port()},
                  {std::string(kGitHubApiHost), 0, "127.0.0.1", testing::refused_port()}};
    // Without a device token the swap would stop at its sign-in sentence and never try to connect.
    sign_in_account();
    auto swapped = run(connectors::account_token_swap(site_, "github", refresh_body("r1"), *clock_));
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().message.starts_with("Couldn't reach the account website")) << swapped.error().message;
    // No HTTP answer arrived, so there is no status to report.
    EXPECT_FALSE(swapped.error().status);
    auto user = run(connectors::fetch_github_user(site_, "https://" + std::string(kGitHubApiHost), "t"));
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().message.starts_with("Couldn't reach GitHub")) << user.error().message;
}

// ---------------------------------------------------------------------------------------------------
// The token step

const Transport kGitHub = connectors::GitHubTransport{};
// The first field is the name that starts the error sentences, as in "Docs needs to be connected
// again".
const Transport kDocs = connectors::HttpTransport{"Docs", "https://mcp.example/mcp"};
const Transport kFiles = connectors::LocalTransport{"Files", "npx", {}};

// With nothing stored, an HTTP server gets an empty token at first, and only a forced step asks
// for a new connection. GitHub asks for it even when not forced.
TEST_F(Tokened, WithoutASignIn) {
    EXPECT_EQ(text_of(step(kDocs, "c-1", "mcp.example", false)), "token: ");
    EXPECT_EQ(text_of(step(kDocs, "c-1", "mcp.example", true)), "Docs needs to be connected again (Settings → Connectors).");
    EXPECT_EQ(text_of(step(kGitHub, "github", "octo", false)), "GitHub needs to be connected again (Settings → Connectors).");
    // A local program answers at once, also while another step holds the lock.
    auto held = connectors_.refresh_lock.try_lock();
    // If the local step waited for this lock, run() would block for good, since the lock is not
    // released before the step returns.
    ASSERT_TRUE(held);
    store("c-2", "this-computer", R"({"access":"","env":{"K":"v"}})");
    EXPECT_EQ(text_of(step(kFiles, "c-2", "this-computer", true)), "token: ");
}

// A step renews if there is a refresh token that has not expired and either force is set or
// expiresAt is at most 300 seconds away. If it cannot renew, an unforced step returns the old
// access token even when that has expired, and a forced one fails.
TEST_F(Tokened, TheDueTest) {
    serve_token_route(R"({"status":200,"body":"{\"accessToken\":\"renewed\",\"refreshToken\":\"r2\",\"expiresIn\":3600}"})");
    sign_in_account();
    struct Case {
        std::string tokens;
        bool force;
        std::string want;
        bool renews;
    };
    // The two sides of the limit: 1700000301 is still fresh, 1700000300 is due, so the limit
    // itself counts as due.
    const std::string fresh = std::to_string(kNow + 301), due = std::to_string(kNow + 300);
    // The smallest and largest int64 are there because careless arithmetic with the 300-second
    // margin could overflow on them and turn the decision round. Tokens without expiresAt are
    // never due on their own. A refreshExpiresAt equal to kNow already counts as expired; one
    // second later is still usable.
    const Case cases[] = {
        {R"({"access":"old","refresh":"r1","expiresAt":)" + fresh + "}", false, "token: old", false},
        {R"({"access":"old","refresh":"r1","expiresAt":)" + due + "}", false, "token: renewed", true},
        {R"({"access":"old","refresh":"r1","expiresAt":1})", false, "token: renewed", true},
        {R"({"access":"old","refresh":"r1","expiresAt":-9223372036854775808})", false, "token: renewed", true},
        {R"({"access":"old","refresh":"r1","expiresAt":9223372036854775807})", false, "token: old", false},
        {R"({"access":"old","refresh":"r1"})", false, "token: old", false},
        {R"({"access":"old","expiresAt":1})", false, "token: old", false},
        {R"({"access":"old","expiresAt":1})", true, "GitHub needs to be connected again (Settings → Connectors).", false},
        {R"({"access":"old","refresh":"r1","expiresAt":)" + fresh + "}", true, "token: renewed", true},
        {R"({"access":"old","refresh":"r1","expiresAt":1,"refreshExpiresAt":)" + std::to_string(kNow) + "}", false,
         "token: old", false},
        {R"({"access":"old","refresh":"r1","expiresAt":1,"refreshExpiresAt":)" + std::to_string(kNow) + "}", true,
         "GitHub needs to be connected again (Settings → Connectors).", false},
        {R"({"access":"old","refresh":"r1","expiresAt":1,"refreshExpiresAt":)" + std::to_string(kNow + 1) + "}", true,
         "token: renewed", true},
    };
    // The peer's list grows over the whole loop, so it is compared with a running total. That also
    // catches a request whose result was not used.
    std::size_t renewals = 0;
    for (const Case& c : cases) {
        store("github", "octo", c.tokens);
        EXPECT_EQ(text_of(step(kGitHub, "github", "octo", c.force)), c.want) << c.tokens << " " << c.force;
        if (c.renews) {
            ++renewals;
            EXPECT_EQ(stored("github", "octo"), R"({"access":"renewed","refresh":"r2","expiresAt":1700003600})");
        } else {
            // When nothing is renewed, the entry must stay as it was stored, including after a
            // forced step that failed.
            EXPECT_EQ(stored("github", "octo"), c.tokens);
        }
        EXPECT_EQ(peer_->requests().size(), renewals) << c.tokens;
    }
}

// The steps build on one another: no device token, then a 403, then a success. Each failure puts
// its cause in brackets after the sentence and leaves the stored tokens alone, so the next step
// can try again with r1.
TEST_F(Tokened, TheAccountRoadsFailuresAndAnAnswerWithoutARefreshToken) {
    serve_token_route(R"({"status":403,"body":"{\"error\":\"Not linked.\"}"},{"status":200,"body":"{\"accessToken\":\"a2\"}"})");
    const std::string due = R"({"access":"old","refresh":"r1","expiresAt":1})";
    store("github", "octo", due);
    EXPECT_EQ(text_of(step(kGitHub, "github", "octo", false)),
              "GitHub needs to be connected again (Settings → Connectors). (Sign in to your account first (Settings → Account).)");
    EXPECT_TRUE(peer_->requests().empty());
    sign_in_account();
    EXPECT_EQ(text_of(step(kGitHub, "github", "octo", false)),
              "GitHub needs to be connected again (Settings → Connectors). (Not linked.)");
    EXPECT_EQ(stored("github", "octo"), due);
    EXPECT_EQ(text_of(step(kGitHub, "github", "octo", false)), "token: a2");
    // The account's answer replaces the old tokens completely: r1 and the old expiry are gone
    // because the answer named neither. The token endpoint differs, as it keeps the refresh token
    // that was sent.
    EXPECT_EQ(stored("github", "octo"), R"({"access":"a2"})");
    // No refresh token now: nothing more to renew with.
    EXPECT_EQ(text_of(step(kGitHub, "github", "octo", false)), "token: a2");
    EXPECT_EQ(text_of(step(kGitHub, "github", "octo", true)), "GitHub needs to be connected again (Settings → Connectors).");
    // The 403 and the a2 answer. The steps without a device token or without a refresh token sent
    // nothing.
    EXPECT_EQ(peer_->requests().size(), 2u);
}

// The renewal goes to the tokenEndpoint stored with the tokens, not to the account website, so
// this test needs neither serve() nor a device sign-in. Here "expires_in" may be a string: "3600"
// gives 1700003600, where the account route refuses one.
TEST_F(Tokened, TheTokenEndpointRoad) {
    auto endpoint = testing::Peer::start(
        R"({"routes":[{"method":"POST","path":"/token","answers":[)"
        R"({"status":200,"body":"{\"access_token\":\"a2\",\"expires_in\":\"3600\"}"},)"
        R"({"status":400,"body":"{\"error\":\"invalid_grant\",\"error_description\":\"Token revoked\"}"},)"
        R"({"status":400,"body":"<html>no</html>"},)"
        R"({"status":200,"big":{"bytes":65537,"chunk":4096}},)"
        R"({"status":200,"body":"{\"access_token\":\"a3\",\"refresh_token\":\"r3\",\"expires_in\":-5}"}]}]})");
    const std::string oauth = R"("oauth":{"tokenEndpoint":")" + endpoint->url("/token") +
                              R"(","clientId":"app","clientSecret":"sec","resource":"https://mcp.example/mcp"})";
    const std::string due = R"({"access":"a1","refresh":"r1","expiresAt":1,)" + oauth + "}";
    store("c-1", "mcp.example", due);
    EXPECT_EQ(text_of(step(kDocs, "c-1", "mcp.example", false)), "token: a2");
    // The refresh token that was sent stays; the settings are kept as they were.
    EXPECT_EQ(stored("c-1", "mcp.example"), R"({"access":"a2","refresh":"r1","expiresAt":1700003600,)" + oauth + "}");
    EXPECT_EQ(endpoint->requests().at(0).body,
              "grant_type=refresh_token&refresh_token=r1&client_id=app&resource=https%3A%2F%2Fmcp.example%2Fmcp"
              "&client_secret=sec");

    // In the order of the scripted answers: the server's error_description if there is one, the
    // bare status if the body is not JSON, and a refusal of the 65537-byte body although its
    // status is 200.
    const char* failures[] = {
        "Docs needs to be connected again (Settings → Connectors). (The server refused the sign-in: Token revoked)",
        "Docs needs to be connected again (Settings → Connectors). (The server refused the sign-in (HTTP 400).)",
        "Docs needs to be connected again (Settings → Connectors). (The server's answer is too large.)",
    };
    // Forced, because a2 is valid for another hour and an unforced step would return it without
    // asking the endpoint. The entry is checked each time, since losing r1 to a failure would make
    // the next renewal impossible.
    for (const char* want : failures) {
        EXPECT_EQ(text_of(step(kDocs, "c-1", "mcp.example", true)), want);
        EXPECT_EQ(stored("c-1", "mcp.example"), R"({"access":"a2","refresh":"r1","expiresAt":1700003600,)" + oauth + "}");
    }
    // A negative lifetime is due at once, so the next step renews again.
    EXPECT_EQ(text_of(step(kDocs, "c-1", "mcp.example", true)), "token: a3");
    EXPECT_EQ(stored("c-1", "mcp.example"), R"({"access":"a3","refresh":"r3","expiresAt":1699999995,)" + oauth + "}");
    EXPECT_EQ(text_of(step(kDocs, "c-1", "mcp.example", false)), "token: a3");
    // One success, three failures and two renewals to a3. The last step got the repeated final
    // answer, so its text alone would not show that it renewed; the sixth request does.
    EXPECT_EQ(endpoint->requests().size(), 6u);
}

// All twenty steps may find the token expired, but one renews while the others wait for the lock
// and then find the new expiry, 1700003600, in the store. The 200 ms delay keeps that renewal open
// while the others arrive. Without the second look, each would send r1 again.
TEST_F(Tokened, ABurstOfStepsMakesOneRenewal) {
    serve_token_route(R"({"status":200,"delay_head_ms":200,"body":"{\"accessToken\":\"new\",\"refreshToken\":\"r2\",\"expiresIn\":3600}"})");
    sign_in_account();
    store("github", "octo", R"({"access":"old","refresh":"r1","expiresAt":1})");
    std::vector<std::future<Result<std::string>>> steps;
    // Spawned without run(), which would wait for each step before starting the next, so that they
    // overlap.
    for (int i = 0; i < 20; ++i)
        steps.push_back(boost::asio::co_spawn(runtime_->executor(),
                                              connectors::refresh_tokens(context(), kGitHub, "github", "octo", false),
                                              boost::asio::use_future));
    for (auto& s : steps) EXPECT_EQ(text_of(s.get()), "token: new");
    EXPECT_EQ(peer_->requests().size(), 1u);
}

// The server may already have replaced r1 when the caller goes away. If the renewal were cancelled
// with its caller, r2 would be lost, so it has to finish and be saved by itself.
TEST_F(Tokened, ADroppedCallerLeavesTheRenewalToFinish) {
    serve_token_route(R"({"status":200,"delay_head_ms":400,"body":"{\"accessToken\":\"new\",\"refreshToken\":\"r2\",\"expiresIn\":3600}"})");
    sign_in_account();
    store("github", "octo", R"({"access":"old","refresh":"r1","expiresAt":1})");
    // The step loses a race against a signal given once the request has reached the peer.
    auto signal = std::make_shared<std::promise<void>>();
    // The context is taken by value and so lives in the coroutine's frame. The lambda captures
    // nothing, so the frame doesn't depend on the lambda object.
    auto raced = [](connectors::TokenContext context, testing::Peer* peer) -> boost::asio::awaitable<int> {
        auto seen = [](testing::Peer* p) -> boost::asio::awaitable<void> {
            auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer timer(executor);
            // The peer lists a request before its delayed answer goes out, so polling every 5 ms
            // ends well within the 400 ms and the step is still waiting at that point.
            while (p->requests().empty()) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        };
        auto outcome = co_await race(connectors::refresh_tokens(context, kGitHub, "github", "octo", false), seen(peer));
        co_return static_cast<int>(outcome.index());
    };
    // Index 1 means the signal won. A 0 would mean the step had finished first and no caller was
    // dropped.
    EXPECT_EQ(run(raced(context(), peer_.get())), 1);
    // The next step waits for the renewal in flight, then finds it saved.
    EXPECT_EQ(text_of(step(kGitHub, "github", "octo", false)), "token: new");
    EXPECT_EQ(stored("github", "octo"), R"({"access":"new","refresh":"r2","expiresAt":1700003600})");
    // Still one request: the second step used the saved result instead of sending r1 again.
    EXPECT_EQ(peer_->requests().size(), 1u);
}

// None of these tokens has an expiresAt, so no step renews by itself and every renewal here
// follows a refusal. The cases run in order on one stored entry: the second turns t1 into t2, so
// the third starts with t2, is refused, gets t3, is refused again and gives up.
TEST_F(Tokened, WithFreshTokenRetriesOnceAfterARefusal) {
    serve_token_route(R"({"status":200,"body":"{\"accessToken\":\"t2\",\"refreshToken\":\"r2\"}"},)"
                      R"({"status":200,"body":"{\"accessToken\":\"t3\",\"refreshToken\":\"r3\"}"})");
    sign_in_account();
    store("github", "octo", R"({"access":"t1","refresh":"r1"})");
    struct Case {
        int refusals;
        std::string want;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {0, "value: t1", {"t1"}},
        {1, "value: t2", {"t1", "t2"}},
        {2, "GitHub needs to be connected again (Settings → Connectors).", {"t2", "t3"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        // Shared by both tries of a case, so one refusal fails the first try and lets the second
        // through.
        int left = c.refusals;
        std::function<boost::asio::awaitable<mcp::McpResult<std::string>>(std::string)> operation =
            [&seen, &left](std::string token) -> boost::asio::awaitable<mcp::McpResult<std::string>> {
            seen.push_back(token);
            if (left-- > 0) co_return tl::unexpected(mcp::McpError::sign_in_needed());
            co_return "value: " + token;
        };
        // The captures live in the closure that operation holds, not in the coroutine's frame.
        // Both operation and the locals it refers to outlast the call, because run() blocks until
        // it is done.
        auto done = run(connectors::with_fresh_token<std::string>(context(), kGitHub, "github", "octo", operation));
        EXPECT_EQ(done ? *done : done.error().message, c.want) << c.refusals;
        EXPECT_EQ(seen, c.tokens) << c.refusals;
    }
    // Another failure of the operation is its own sentence, without a second try.
    std::function<boost::asio::awaitable<mcp::McpResult<int>>(std::string)> broken =
        [](std::string) -> boost::asio::awaitable<mcp::McpResult<int>> { co_return mcp::mcp_fail("The server took too long to answer."); };
    auto failed = run(connectors::with_fresh_token<int>(context(), kGitHub, "github", "octo", broken));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The server took too long to answer.");
    // Only the two renewals of the cases above; the failing operation caused none.
    EXPECT_EQ(peer_->requests().size(), 2u);
}

}  // namespace
}  // namespace velmoran::connectors_test
