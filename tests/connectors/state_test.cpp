// The connectors state: cache keys, forgetting a session, the one browser sign-in slot, transports and
// the built-in GitHub settings.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>

#include "connectors/github.h"
#include "connectors/state.h"
#include "connectors/support.h"
#include "json/record.h"

namespace velmoran::connectors_test {
namespace {

using connectors::Connectors;

// The key is the connector id, a colon and the account as it stands. An account that carries a
// port keeps its own colon, so the second key below has two of them.
TEST(ConnectorsState, SessionKeysAndForgettingASession) {
    EXPECT_EQ(connectors::session_key("github", "octo"), "github:octo");
    EXPECT_EQ(connectors::session_key("c-1", "mcp.example:8443"), "c-1:mcp.example:8443");

    Connectors state;
    // This copy stays outside the map. While the map also holds one, two owners share the
    // transport; the use count of 1 checked after the forgetting shows that the cache gave up its
    // share.
    auto client = http_client_for("https://mcp.example/");
    state.sessions.with([&](auto& s) {
        s.emplace("c-1:a", client);
        s.emplace("c-1:b", http_client_for("https://other.example/"));
    });
    state.tool_lists.with([&](auto& l) {
        l["c-1:a"] = {tool_named("one")};
        l["c-1:b"] = {tool_named("two")};
    });
    connectors::forget_session(state, "c-1", "a");
    // Weighting the second key by two gives each outcome its own number: 2 means "c-1:a" is gone
    // and "c-1:b" is still there, 3 that nothing was removed, 0 that both were.
    EXPECT_EQ(state.sessions.with([](auto& s) { return s.count("c-1:a") + 2 * s.count("c-1:b"); }), 2u);
    EXPECT_EQ(state.tool_lists.with([](auto& l) { return l.count("c-1:a") + 2 * l.count("c-1:b"); }), 2u);
    // A holder elsewhere (a tool call under way) keeps the client it has.
    EXPECT_EQ(std::get<0>(client.transport).use_count(), 1);
    EXPECT_EQ(std::get<0>(client.transport)->address, "https://mcp.example/");
    connectors::forget_session(state, "c-1", "nothing");  // nothing there: nothing happens
}

// A task that waits until it is stopped, and says when its frame is gone.
struct Ended {
    // One Ended per promise: a copy would set the value a second time, and the exception from that
    // would leave a destructor and end the program. An empty pointer is passed over.
    std::shared_ptr<std::promise<void>> promise;
    ~Ended() {
        if (promise) promise->set_value();
    }
};

// The promise comes by value because the coroutine outlives the call that started it; a reference
// would dangle once start_waiting returns. The guard is a local of the frame, so it fires however
// the frame is unwound.
boost::asio::awaitable<void> wait_to_be_stopped(std::shared_ptr<std::promise<void>> ended) {
    Ended guard{std::move(ended)};
    // An hour is far longer than the test needs, so the frame is expected to go by being aborted
    // and not by the timer running out.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The two ends of one task: the handle goes into the sign-in slot, the future tells when the frame
// is gone.
struct Waiting {
    framework::TaskHandle handle;
    std::future<void> ended;
};

Waiting start_waiting(framework::Runtime& runtime) {
    // The future is taken first, as a promise gives it out once, and the promise is then shared
    // with the task. When this function returns, its own share goes and the coroutine's is the
    // last one.
    auto promise = std::make_shared<std::promise<void>>();
    auto ended = promise->get_future();
    return {runtime.spawn_abortable(wait_to_be_stopped(promise)), std::move(ended)};
}

// Looks for readiness and does not call get. A task aborted before its first step never builds its
// guard; its promise is then dropped unset, which also makes the future ready, but get would throw
// there.
bool ends(std::future<void>& f) {
    return f.wait_for(testing::kWaitLimit) == std::future_status::ready;
}

TEST(ConnectorsState, OneBrowserSignInAtATime) {
    TestApp t;
    auto& state = connectors_of(t);
    auto& runtime = t.app().runtime();
    // The command answers null whether or not there was something to cancel, so a caller need not
    // ask first.
    EXPECT_EQ(t.invoke("connector_cancel_connect"), "null") << "nothing pending";

    Waiting first = start_waiting(runtime);
    Waiting second = start_waiting(runtime);
    connectors::set_pending_sign_in(state, first.handle);
    // Still running after it was registered, so the end awaited below comes from the second
    // registration and not from the first.
    EXPECT_FALSE(first.handle.ended());
    connectors::set_pending_sign_in(state, second.handle);
    ASSERT_TRUE(ends(first.ended)) << "the second sign-in aborts the first";
    EXPECT_FALSE(second.handle.ended());

    EXPECT_EQ(t.invoke("connector_cancel_connect"), "null");
    ASSERT_TRUE(ends(second.ended)) << "cancelling aborts the one pending";
    // Cancelling also empties the slot; a handle left there would make a finished sign-in look
    // pending.
    EXPECT_EQ(state.pending_sign_in.with([](auto& slot) { return slot.has_value(); }), false);
    EXPECT_EQ(t.invoke("connector_cancel_connect"), "null") << "again, with nothing pending";

    // A handle whose task has ended is replaced without harm.
    connectors::set_pending_sign_in(state, second.handle);
    // An empty optional clears the slot without putting another task in it.
    connectors::set_pending_sign_in(state, std::nullopt);
    EXPECT_EQ(state.pending_sign_in.with([](auto& slot) { return slot.has_value(); }), false);
}

TEST(ConnectorsState, TheRefreshLockHasOneHolder) {
    Connectors state;
    auto held = state.refresh_lock.try_lock();
    ASSERT_TRUE(held);
    // A second try fails at once instead of waiting for the holder.
    EXPECT_FALSE(state.refresh_lock.try_lock());
    // Resetting the result lets go of the lock. The try after it succeeds and frees the lock again
    // at the end of its own statement.
    held.reset();
    EXPECT_TRUE(state.refresh_lock.try_lock());
}

TEST(ConnectorTransports, FromTheStoredList) {
    // Two records share the id and account of "c-1", and the last three lack a name, lack both a
    // URL and a command, or have both.
    auto list = json::from_text<std::vector<connectors::Connection>>(
        R"([{"id":"github","account":"octo@ghe.example","connectedAt":1,"host":"ghe.example"},)"
        R"({"id":"c-1","account":"a","connectedAt":1,"name":"Docs","url":"https://a/"},)"
        R"({"id":"c-1","account":"a","connectedAt":1,"name":"Second","url":"https://b/"},)"
        R"({"id":"c-2","account":"this-computer","connectedAt":1,"name":"Files","command":"npx","args":["-y","x"]},)"
        R"({"id":"c-3","account":"a","connectedAt":1,"url":"https://nameless/"},)"
        R"({"id":"c-4","account":"a","connectedAt":1,"name":"Neither"},)"
        R"({"id":"c-5","account":"a","connectedAt":1,"name":"Both","url":"https://both/","command":"npx"}])");
    ASSERT_TRUE(list);
    // Folds every outcome into one string, either the refusal's sentence or the display name with
    // a detail of its kind, so the cases below compare as plain text.
    auto describe = [&](std::string_view id, std::string_view account) -> std::string {
        auto transport = connectors::transport_of(*list, id, account);
        if (!transport) return transport.error().message;
        const std::string name = connectors::display_name(*transport);
        if (auto* g = std::get_if<connectors::GitHubTransport>(&*transport))
            return name + " " + g->host.value_or("-");
        if (auto* h = std::get_if<connectors::HttpTransport>(&*transport)) return name + " " + h->url;
        // The last kind is taken without a test: std::get throws if the transport is neither of
        // the two above.
        auto& l = std::get<connectors::LocalTransport>(*transport);
        return name + " " + l.command + " " + std::to_string(l.args.size());
    };
    EXPECT_EQ(describe("github", "octo@ghe.example"), "GitHub ghe.example");
    EXPECT_EQ(describe("github", "nobody"), "GitHub -") << "GitHub needs no record";
    EXPECT_EQ(describe("c-1", "a"), "Docs https://a/") << "the first record";
    // The 2 is the number of arguments, "-y" and "x".
    EXPECT_EQ(describe("c-2", "this-computer"), "Files npx 2");
    // With both a URL and a command in the record, the URL decides.
    EXPECT_EQ(describe("c-5", "a"), "Both https://both/");
    // Four ways to have no transport share one sentence: a record without a name, one with neither
    // URL nor command, a known id under another account, and an id that is not in the list.
    for (auto [id, account] : {std::pair{"c-3", "a"}, {"c-4", "a"}, {"c-1", "b"}, {"c-9", "a"}})
        EXPECT_EQ(describe(id, account), "That connector isn't connected any more.") << id << " " << account;
}

TEST(ConnectorTransports, TheBuiltInGitHubSettings) {
    const auto& github = connectors::builtin_github();
    EXPECT_EQ(github.host, "github.com");
    EXPECT_EQ(github.api_origin, "https://api.github.com");
    EXPECT_EQ(github.enterprise_cloud_domain, "ghe.com");
    EXPECT_EQ(github.example_host, "github.yourcompany.com");
    EXPECT_EQ(github.example_cloud_host, "yourcompany.ghe.com");
    EXPECT_EQ(github.mcp_endpoint, "https://api.githubcopilot.com/mcp/");
    EXPECT_EQ(github.toolsets, "context,repos,issues,pull_requests");
    EXPECT_EQ(github.image, "ghcr.io/github/github-mcp-server");
    EXPECT_EQ(github.oauth_client_id, "Kd7wQp2Xn9VtRm4Hy6Ze");
    // A copy, so changing its endpoint leaves the built-in settings as they were checked above.
    connectors::GitHubSettings fake = github;
    fake.mcp_endpoint = "http://127.0.0.1:9/mcp/";
    Connectors state(fake);
    EXPECT_EQ(state.github().mcp_endpoint, "http://127.0.0.1:9/mcp/");
}

}  // namespace
}  // namespace velmoran::connectors_test
