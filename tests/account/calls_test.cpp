// Account calls against a scripted fake of the website on loopback HTTP (which the origin check lets
// through for local development): the path, the credential and the client's name as the fake received
// them, the answers' texts, and revoking the token.
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "account/account.h"
#include "http/support.h"
#include "json/writer.h"
#include "keychain/keychain.h"
#include "support/peer.h"

namespace velmoran::account {
namespace {

// The tests keep their token under a service name of their own, and `at` puts the same name into
// the Website. The entry the fixture deletes is therefore the one the calls read.
constexpr std::string_view kService = "com.velmoran.app.test.account-calls";

using testing::run;

Website at(std::string origin) {
    return Website{std::move(origin), std::string(kService), {}, {}};
}

// The origin of a peer: its address without the trailing slash.
std::string origin_of(const testing::Peer& peer) {
    // pop_back drops one character without looking at it, which is right only because the address
    // was asked for with the path "/".
    std::string url = peer.url("/");
    url.pop_back();
    return url;
}

// The headers become a list of [name, value] pairs, so their order and any repeated name survive.
// The body goes in as a JSON string and the writer escapes it: a body of {"used":3} is stored as
// "{\"used\":3}".
std::string answer(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    json::Array list;
    for (auto& [name, value] : headers)
        list.emplace_back(json::Array{json::Value(name), json::Value(value)});
    return json::to_text(
        json::Value(json::Object{{"status", status}, {"body", body}, {"headers", std::move(list)}}));
}

// Doubled braces are literal braces to fmt, and the three single pairs take the method, the path
// and the answer. The method and path go in unescaped, so they must hold no quote or backslash,
// and answer_json must already be JSON text.
std::string one_route(std::string_view method, std::string_view path, const std::string& answer_json) {
    return fmt::format(R"({{"routes":[{{"method":"{}","path":"{}","answers":[{}]}}]}})", method, path,
                       answer_json);
}

class AccountCalls : public ::testing::Test {
protected:
    // TearDown has usually removed the entry already, so this assertion relies on deleting an
    // absent entry counting as success.
    void SetUp() override { ASSERT_TRUE(keychain::delete_secret(kService, kDeviceTokenEntry)); }
    // The result is dropped on purpose: a failed clean-up does not fail the test, and the next
    // SetUp deletes the entry again under an assertion.
    void TearDown() override { (void)keychain::delete_secret(kService, kDeviceTokenEntry); }

    // Folds the two places a call can fail, building the request and sending it, into one text
    // with the prefix "error: ". A test can then compare a single string, whichever step failed.
    std::string send(const Website& site, std::string_view path,
                     std::string subject = "Couldn't read the usage") {
        auto request = authorized_request(site, "GET", path);
        // Returning here means nothing was sent, so a peer sees no request when the token is
        // missing or the origin is refused.
        if (!request) return "error: " + request.error().message;
        auto value = run(send_json(std::move(*request), std::move(subject)));
        return value ? json::to_text(*value) : "error: " + value.error().message;
    }
};

TEST_F(AccountCalls, AuthorisedRequestReachesTheWebsite) {
    auto peer =
        testing::Peer::start(one_route("GET", "/api/hosted/status", answer(200, R"({"used":3,"limit":50})")));
    // Building the site from the peer's own address matters because the port is known only once
    // the peer has started.
    const Website site = at(origin_of(*peer));
    ASSERT_TRUE(save_device_token(site, "dt_secret-token"));

    auto request = authorized_request(site, "GET", "api/hosted/status");
    ASSERT_TRUE(request) << request.error().message;
    // The path was given without a leading slash, so the slash between origin and path comes from
    // authorized_request.
    EXPECT_EQ(request->request.url, origin_of(*peer) + "/api/hosted/status");
    // Only the credential is on the request at this point. The User-Agent that the peer receives
    // further down is added while sending, so it must not be expected here.
    ASSERT_EQ(request->request.headers.size(), 1u);
    EXPECT_EQ(request->request.headers[0].name, "Authorization");
    EXPECT_TRUE(request->request.headers[0].sensitive) << "the token stays out of debug output";

    auto value = run(send_json(std::move(*request), "Couldn't read the usage"));
    ASSERT_TRUE(value) << value.error().message;
    // The peer's body had "used" before "limit"; the keys come back sorted, so the expected text
    // does not follow the order in the body.
    EXPECT_EQ(json::to_text(*value), R"({"limit":50,"used":3})");

    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/hosted/status");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer dt_secret-token");
    EXPECT_EQ(requests[0].header("User-Agent"), "Velmoran/0.3.0");
}

TEST_F(AccountCalls, CallersAddBodiesHeadersAndTheirOwnLimit) {
    // The second route takes the request but sends no answer head, so the GET can end only through
    // its time limit.
    auto peer = testing::Peer::start(
        R"({"routes":[{"method":"POST","path":"/api/hosted/v1/images","answers":[{"status":200,"body":"{\"id\":\"img\"}"}]},)"
        R"({"method":"GET","path":"/api/relay/next","answers":[{"stall_before_head":true}]}]})");
    const Website site = at(origin_of(*peer));
    ASSERT_TRUE(save_device_token(site, "dt_1"));

    auto post = authorized_request(site, "POST", "api/hosted/v1/images");
    ASSERT_TRUE(post);
    // Headers and body are added between authorized_request and send_json, because the request is
    // moved away when it is sent. push_back keeps the Authorization header that is already in the
    // list.
    post->request.headers.push_back({"content-type", "application/json"});
    post->request.body = R"({"prompt":"a lighthouse"})";
    // value_or(nullptr) turns a failed call into JSON null, so a failure shows up as the text
    // "null" in the comparison instead of as an access to a missing value.
    EXPECT_EQ(json::to_text(run(send_json(std::move(*post), "Couldn't read the picture")).value_or(nullptr)),
              R"({"id":"img"})");
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0].body, R"({"prompt":"a lighthouse"})");
    EXPECT_EQ(peer->requests()[0].header("content-type"), "application/json");

    // A limit of the caller's own replaces the 12 s for that request.
    auto poll = authorized_request(site, "GET", "api/relay/next");
    ASSERT_TRUE(poll);
    poll->request.limits.total = std::chrono::milliseconds(300);
    // The subject "Couldn't read the relay" does not appear in the expected message. A time-out
    // before any answer is reported as a website that couldn't be reached; the subject is for an
    // answer that arrived but could not be read.
    auto late = run(send_json(std::move(*poll), "Couldn't read the relay"));
    ASSERT_FALSE(late);
    EXPECT_EQ(
        late.error().message,
        "Couldn't reach the account website: it took too long to answer. Try again; if it keeps happening, "
        "check the connection (or the server's address).");
}

TEST_F(AccountCalls, NoTokenNoRequest) {
    // The default route answers 200 to whatever arrives, so a request sent without a token would
    // succeed and be noticed both in the returned text and in the peer's list.
    auto peer = testing::Peer::start(R"({"default":{"status":200,"body":"{}"}})");
    const Website site = at(origin_of(*peer));
    EXPECT_EQ(send(site, "api/account/profile"), "error: Not signed in.");
    // Written straight to the keychain, so the entry exists and is empty, which is a different
    // state from the deleted entry of the line before.
    ASSERT_TRUE(keychain::write_secret(kService, kDeviceTokenEntry, ""));
    EXPECT_EQ(send(site, "api/account/profile"), "error: Not signed in.") << "an empty entry is no token";
    // The token is read before the origin is looked at.
    EXPECT_EQ(send(at("http://velmoran.example"), "api/account/profile"), "error: Not signed in.");
    EXPECT_TRUE(peer->requests().empty());

    // Tokens are found by service name and not by origin, so saving one through this site also
    // signs in the plain HTTP one below. The same call that said "Not signed in." now gets as far
    // as the origin check.
    ASSERT_TRUE(save_device_token(site, "dt_1"));
    EXPECT_EQ(send(at("http://velmoran.example"), "api/account/profile"),
              "error: The account website must use HTTPS (or loopback HTTP for local development).");
}

TEST_F(AccountCalls, AnswersOutside2xx) {
    struct Case {
        std::string_view name;
        std::string answer;
        std::string_view expected;
    };
    // The 401 text is fixed and ignores the website's "token revoked". The 403 passes on the
    // nested error message. The 429 joins two top-level fields: the message, then "It resets ",
    // then resetsAt and a full stop. With nothing usable in the body, only the status number is
    // shown.
    const Case cases[] = {
        {"a redirect is not followed", answer(302, "", {{"Location", "/elsewhere"}}),
         "error: Hosted models aren't available right now (HTTP 302)."},
        {"the token ended", answer(401, R"({"error":{"message":"token revoked"}})"),
         "error: Your sign-in has ended. Sign in again on the Account page to use hosted models."},
        {"quota with its reset",
         answer(429, R"({"message":"You've used today's hosted messages.","resetsAt":"at midnight UTC"})"),
         "error: You've used today's hosted messages. It resets at midnight UTC."},
        {"the website's own message", answer(403, R"({"error":{"message":"Hosted models need a plan."}})"),
         "error: Hosted models need a plan."},
        {"not JSON", answer(503, "<html>Service Unavailable</html>"),
         "error: Hosted models aren't available right now (HTTP 503)."},
        // A success whose body is not JSON is the caller's failure to read.
        {"2xx that is not JSON", answer(200, "<html>ok</html>"),
         "error: Couldn't read the usage: the connection was interrupted. Try again."},
    };
    for (const Case& c : cases) {
        // The default route is there to expose a followed redirect: a GET of /elsewhere would be
        // answered 200 with {}, so the result would be "{}" instead of the 302 error, and the peer
        // would count two requests.
        auto peer = testing::Peer::start(fmt::format(
            R"({{"routes":[{{"method":"GET","path":"/api/hosted/status","answers":[{}]}}],"default":{{"status":200,"body":"{{}}"}}}})",
            c.answer));
        // Each case has a fresh peer on its own address, so the site is built again and the
        // request count starts from zero.
        const Website site = at(origin_of(*peer));
        ASSERT_TRUE(save_device_token(site, "dt_1"));
        EXPECT_EQ(send(site, "api/hosted/status"), c.expected) << c.name;
        EXPECT_EQ(peer->requests().size(), 1u) << c.name << ": exactly one request, nothing followed";
    }
}

TEST_F(AccountCalls, WebsiteThatCannotBeReached) {
    const Website site = at(fmt::format("http://127.0.0.1:{}", testing::refused_port()));
    // Without a token the call would stop at "Not signed in." and never try to connect.
    ASSERT_TRUE(save_device_token(site, "dt_1"));
    EXPECT_EQ(
        send(site, "api/account/profile"),
        "error: Couldn't reach the account website: the server refused the connection (is it running?).");
}

TEST_F(AccountCalls, RevokeTheDeviceToken) {
    struct Case {
        int status;
        bool revoked;
    };
    // 401 counts as revoked, since the website already refuses that token. Other answers outside
    // 2xx leave it unknown whether the token still works, so they give false, 404 and the
    // unfollowed 302 included.
    const Case cases[] = {{200, true},  {204, true},  {401, true}, {403, false},
                          {404, false}, {500, false}, {302, false}};
    for (const Case& c : cases) {
        auto peer =
            testing::Peer::start(one_route("DELETE", "/api/account/device-token", answer(c.status, "")));
        // The token is passed in, and the keychain is empty after SetUp, so revoking does not
        // depend on a stored token.
        EXPECT_EQ(run(revoke_device_token(at(origin_of(*peer)), "dt_old")), c.revoked) << c.status;
        const auto requests = peer->requests();
        ASSERT_EQ(requests.size(), 1u) << c.status;
        EXPECT_EQ(requests[0].method, "DELETE");
        EXPECT_EQ(requests[0].target, "/api/account/device-token");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer dt_old");
        EXPECT_EQ(requests[0].body, "");
    }
    // Revoking gives a plain bool: a refused connection ends in false just as a refusing status
    // does, with no error text to handle.
    EXPECT_FALSE(
        run(revoke_device_token(at(fmt::format("http://127.0.0.1:{}", testing::refused_port())), "t")));
    EXPECT_FALSE(run(revoke_device_token(at("http://velmoran.example"), "t")))
        << "an origin that fails the check";
    EXPECT_FALSE(run(revoke_device_token(at(""), "t")));
}

}  // namespace
}  // namespace velmoran::account
