// The one redirect follower: per-hop checks, limits, method changes and credentials across origins.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/support.h"

namespace velmoran::testing {
namespace {

// Two redirects and an end: /a gives 302 to /b, /b gives 301 to /c?x=1, and /c answers 200. The
// second Location is relative without a leading slash, so it has to be resolved against /b; the
// route for /c still matches with the query attached.
constexpr std::string_view kChain = R"({"routes":[
    {"method":"*","path":"/a","answers":[{"status":302,"headers":[["Location","/b"]]}]},
    {"method":"*","path":"/b","answers":[{"status":301,"headers":[["Location","c?x=1"]]}]},
    {"method":"*","path":"/c","answers":[{"status":200,"body":"end"}]}]})";

TEST_F(HttpTest, AsksThePolicyBeforeEveryHop) {
    auto peer = Peer::start(kChain);
    std::vector<std::pair<std::string, std::string>> asked;
    // The callback holds a reference to `asked`, which is fine because run() returns only when the
    // fetch is over.
    http::RedirectPolicy policy{.max_hops = 5, .allow = [&](std::string_view from, std::string_view to) {
                                    asked.emplace_back(from, to);
                                    return true;
                                }};
    auto response = run(client()->fetch(get(peer->url("/a")), policy));
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "end");
    EXPECT_EQ(response->head.url, peer->url("/c?x=1"));
    // The policy sees absolute URLs even where Location was relative, and the second hop is asked
    // about from /b, the page that redirected, not from /a where the request began.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {peer->url("/a"), peer->url("/b")}, {peer->url("/b"), peer->url("/c?x=1")}};
    EXPECT_EQ(asked, expected);
}

TEST_F(HttpTest, AHopThePolicyRefusesReturnsTheRedirectItself) {
    auto peer = Peer::start(kChain);
    // Lets /a to /b pass and refuses /b to /c?x=1. A refusal is not a failure: the caller gets the
    // 301 from /b, with its Location header still in the relative form the peer sent.
    http::RedirectPolicy policy{.max_hops = 5, .allow = [](std::string_view, std::string_view to) {
                                    return to.find("/c") == std::string_view::npos;
                                }};
    auto response = run(client()->fetch(get(peer->url("/a")), policy));
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->head.status, 301);
    EXPECT_EQ(response->head.header("location"), "c?x=1");
    EXPECT_EQ(response->head.url, peer->url("/b"));
    for (const auto& request : peer->requests())
        EXPECT_NE(request.target, "/c?x=1") << "the refused hop was not made";

    auto unfollowed = run(client()->fetch(get(peer->url("/a"))));
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->head.status, 302) << "no hops allowed: the first answer as it is";
}

TEST_F(HttpTest, MoreRedirectsThanTheLimitFailAsRedirect) {
    auto peer = Peer::start(kChain);
    // The hop to /b uses up the one allowed, so the 301 found there is one too many. Unlike a
    // refusal by the policy, this gives an error and no response. An empty `allow` refuses
    // nothing.
    auto response = run(client()->fetch(get(peer->url("/a")), {.max_hops = 1, .allow = {}}));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, http::FailureKind::Redirect);
}

// One redirect status and starting method, with what the second request must look like.
// `keeps_body` stands for the body and its Content-Type together, since the header describes the
// body.
struct MethodCase {
    std::string_view name;
    int status;
    std::string method;
    std::string expected_method;
    bool keeps_body;
};

TEST_F(HttpTest, RedirectsChangeTheMethodAsBrowsersDo) {
    // 303 turns both POST and PUT into GET, while 301 and 302 do so for POST only: PUT after 302
    // stays PUT with its body. 307 and 308 keep method and body.
    const MethodCase cases[] = {
        {"303 after POST", 303, "POST", "GET", false},    {"303 after PUT", 303, "PUT", "GET", false},
        {"302 after POST", 302, "POST", "GET", false},    {"301 after POST", 301, "POST", "GET", false},
        {"302 after PUT", 302, "PUT", "PUT", true},       {"307 after POST", 307, "POST", "POST", true},
        {"308 after PATCH", 308, "PATCH", "PATCH", true},
    };
    for (const auto& c : cases) {
        // A new peer for each case keeps the request log to exactly two entries, so seen[1] is the
        // redirected request. /done has no route of its own and gets the default answer, which
        // ends the chain.
        auto peer = Peer::start(R"({"routes":[{"method":"*","path":"/form","answers":[{"status":)" +
                                std::to_string(c.status) + R"(,"headers":[["Location","/done"]]}]}],
            "default":{"body":"ok"}})");
        http::Request request = get(peer->url("/form"));
        request.method = c.method;
        request.body = "name=value";
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        auto response = run(client()->fetch(request, {.max_hops = 3, .allow = {}}));
        ASSERT_TRUE(response) << c.name;
        auto seen = peer->requests();
        ASSERT_EQ(seen.size(), 2u) << c.name;
        EXPECT_EQ(seen[1].target, "/done") << c.name;
        EXPECT_EQ(seen[1].method, c.expected_method) << c.name;
        EXPECT_EQ(seen[1].body, c.keeps_body ? "name=value" : "") << c.name;
        EXPECT_EQ(seen[1].header("content-type").has_value(), c.keeps_body) << c.name;
    }
}

TEST_F(HttpTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
    // This peer has to start first, because its URL is written into the other one's answers. The
    // path is /start to /same on one origin, then /away on another.
    auto other = Peer::start(R"({"default":{"body":"other"}})");
    auto first = Peer::start(R"({"routes":[
        {"method":"*","path":"/start","answers":[{"status":302,"headers":[["Location","/same"]]}]},
        {"method":"*","path":"/same","answers":[{"status":307,"headers":[["Location",")" +
                             other->url("/away") + R"("]]}]}]})");
    http::Request request = get(first->url("/start"));
    // X-Session differs from X-Plain by its third value, true: the checks below expect the first
    // to be dropped at the other origin and the second to arrive.
    request.headers = {{"Authorization", "Bearer k1"},
                       {"Cookie", "s=1"},
                       {"x-api-key", "k2"},
                       {"X-Goog-Api-Key", "k3"},
                       {"anthropic-api-key", "k4"},
                       {"X-Session", "k5", true},
                       {"X-Plain", "kept"}};
    auto response = run(client()->fetch(request, {.max_hops = 5, .allow = {}}));
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "other");

    auto same = first->requests();
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[1].header("authorization"), "Bearer k1") << "a hop within the origin keeps them";
    EXPECT_EQ(same[1].header("x-session"), "k5");

    auto away = other->requests();
    ASSERT_EQ(away.size(), 1u);
    // The lookups above found Authorization and X-Session by lower-case names, so an empty result
    // here means the header was not sent, not that its case differed.
    for (std::string_view name :
         {"authorization", "cookie", "x-api-key", "x-goog-api-key", "anthropic-api-key", "x-session"})
        EXPECT_EQ(away[0].header(name), std::nullopt) << name;
    EXPECT_EQ(away[0].header("x-plain"), "kept");
}

}  // namespace
}  // namespace velmoran::testing
