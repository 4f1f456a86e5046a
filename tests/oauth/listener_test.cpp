/*
 * Drives the loopback listener that catches a browser's OAuth callback, from binding its port to
 * the bytes a browser reads back. prepare() binds the port and a wait then serves browsers on it.
 * The first request with the right path, state and code ends the wait, which hands over the
 * decoded code and the still open connection for the caller to answer. Wrong requests get
 * kNotFound and leave the wait running until an answer, its deadline or its caller ends it. Tests
 * about time advance the rig's clock themselves, after sleepers_reach() has confirmed that the
 * expected timers are running.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/race.h"
#include "oauth/loopback.h"
#include "support.h"

namespace velmoran::oauth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

// Letters and digits only, so it can be pasted into a query without percent-escaping.
constexpr std::string_view kState = "Zr3l9kQ0vH1mN2bX7cT5yW8uE4oA6sD0fG1hJ2kL3mP";

// The answer the wait handed over, or a failure that says why there is none.
Answer take_answer(std::future<WaitResult>& waiting) {
    // Throws instead of using ASSERT, which needs a function returning void; GoogleTest reports
    // the exception as the test's failure. The bounded wait keeps a stuck listener from hanging
    // the whole run.
    if (waiting.wait_for(kHangLimit) != std::future_status::ready) throw std::runtime_error("the wait hangs");
    auto result = waiting.get();
    // The result has two layers: an error of the wait itself, and inside a success an optional
    // that is empty when the deadline passed. get() uses up the future, so this works once per
    // wait.
    if (!result) throw std::runtime_error("the wait failed: " + result.error().message);
    if (!*result) throw std::runtime_error("the wait timed out");
    return std::move(**result);
}

// Reads until the listener closes the connection, so it suits only requests that are answered at
// once. The bracketed text equals no expected answer, so a failed connect shows up in the caller's
// comparison.
std::string send_and_read(std::uint16_t port, std::string_view request, bool ipv6 = false) {
    auto browser = Browser::connect(port, ipv6);
    if (browser.connect_error()) return "[connect failed]";
    browser.send(request);
    return browser.read_to_end();
}

bool refused(std::uint16_t port, bool ipv6 = false) {
    // Only an active refusal counts; a connect that fails for another reason does not prove that
    // the listener is closed.
    return Browser::connect(port, ipv6).connect_error() == ECONNREFUSED;
}

TEST(OauthListener, BindsOnePortOnBothLoopbackAddresses) {
    SignInRig rig;
    Loopback first = rig.prepare();
    // The first pair is still open here, so the second has to find another port.
    Loopback second = rig.prepare();

    for (const Loopback* loopback : {&first, &second}) {
        const auto v4 = loopback->ipv4.local_endpoint();
        EXPECT_EQ(v4.address().to_string(), "127.0.0.1");
        EXPECT_EQ(v4.port(), loopback->port);
        EXPECT_NE(loopback->port, 0);
        EXPECT_EQ(loopback->redirect_uri, "http://127.0.0.1:" + std::to_string(loopback->port) + "/callback");
        // The IPv6 listener is optional, as a machine may lack ::1. Where it exists it must share
        // the IPv4 port, although the redirect address names only 127.0.0.1.
        if (loopback->ipv6) {
            const auto v6 = loopback->ipv6->local_endpoint();
            EXPECT_EQ(v6.address().to_string(), "::1");
            EXPECT_EQ(v6.port(), loopback->port);
        }
    }
    // Two sign-ins at once never share a port.
    EXPECT_NE(first.port, second.port);
}

TEST(OauthListener, AnswersNotFoundToEverythingButTheCallbackThenHandsTheCallbackOver) {
    struct Case {
        std::string_view name;
        std::string request;
        // Ends the sending side only: the listener sees the input stop, while the browser can
        // still read the answer.
        bool close_sending = false;
    };
    const std::string state(kState);
    // Many rows carry the right code and state and spoil one detail. "%63" is an escaped "c", so
    // "/%63allback" would match if the path were decoded first; it is compared as sent. The last
    // row never ends its head, and its 12000 padding bytes alone exceed 8 KiB, so it must be
    // answered without waiting for the rest.
    const Case cases[] = {
        {"page icon", browser_request("/favicon.ico")},
        {"root", browser_request("/")},
        {"wrong state", browser_request("/callback?code=c&state=wrong")},
        {"missing state", browser_request("/callback?code=c")},
        {"missing code", browser_request("/callback?state=" + state)},
        {"duplicate state", browser_request("/callback?state=" + state + "&state=" + state + "&code=c")},
        {"trailing slash", browser_request("/callback/?code=c&state=" + state)},
        {"escaped path", browser_request("/%63allback?code=c&state=" + state)},
        {"fragment", browser_request("/callback?code=c&state=" + state + "#top")},
        {"lower-case method", "get /callback?code=c&state=" + state + " HTTP/1.1\r\n\r\n"},
        {"HTTP/2", "GET /callback?code=c&state=" + state + " HTTP/2\r\n\r\n"},
        {"trailing space", "GET /callback?code=c&state=" + state + " HTTP/1.1 \r\n\r\n"},
        {"not UTF-8", "GET /callback?code=\xfe&state=" + state + " HTTP/1.1\r\n\r\n"},
        {"head cut short", "GET /callback?code=c&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", true},
        {"head without end past 8 KiB",
         "GET /callback?code=c&state=" + state + " HTTP/1.1\r\nX-Pad: " + std::string(12000, 'p')},
    };

    SignInRig rig;
    Loopback loopback = rig.prepare();
    // One wait serves every row in turn, so a row that ended it would make the following connects
    // fail.
    auto waiting = rig.wait(loopback, state);
    for (const auto& c : cases) {
        auto browser = Browser::connect(loopback.port);
        ASSERT_EQ(browser.connect_error(), 0) << c.name;
        browser.send(c.request);
        if (c.close_sending) browser.close_sending();
        EXPECT_EQ(browser.read_to_end(), kNotFound) << c.name;
    }
    // A zero wait only looks at the future: "timeout" means that no row above has completed it.
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    auto browser = Browser::connect(loopback.port);
    // The code arrives escaped and is handed over decoded: "the%20code" becomes "the code".
    browser.send(browser_request("/callback?code=the%20code&state=" + state));
    Answer answer = take_answer(waiting);
    EXPECT_EQ(answer.outcome, "the code");
    const ResultPage page{"GitHub connected", "Velmoran can now read your repositories.", "octocat", true};
    // The wait sends nothing to the accepted browser itself. The connection moves into send_page,
    // and the browser's read ends only once that answer is written and the connection closed.
    rig.send_page(std::move(answer.connection), page);
    EXPECT_EQ(browser.read_to_end(), page_answer(read_fixture("ok_detail.html")));
    // The wait has ended: the redirect address refuses at once.
    EXPECT_TRUE(refused(loopback.port));
}

TEST(OauthListener, TheCallerAnswersTheHandedOverConnection) {
    struct Case {
        std::string_view name;
        // Takes the connection by value, so each answer owns it and is responsible for finishing
        // it.
        std::function<void(SignInRig&, Connection)> answer;
        std::string expected;
    };
    const Case cases[] = {
        {"the account's redirect",
         [](SignInRig& rig, Connection connection) {
             rig.redirect(std::move(connection), "303 See Other", "https://account.example/signed-in?x=1");
         },
         "HTTP/1.1 303 See Other\r\n"
         "Location: https://account.example/signed-in?x=1\r\n"
         "Content-Length: 0\r\n"
         "Cache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Connection: close\r\n"
         "\r\n"},
        // The page holds the arrow and the middle dot: its length is counted in bytes.
        {"a failed connector's page",
         [](SignInRig& rig, Connection connection) {
             // The account name holds an apostrophe and a tag, so the fixture also pins down how
             // the page writes characters that mean something in HTML.
             rig.send_page(
                 std::move(connection),
                 {"GitHub was not connected", "The server answered: access_denied.", "o'neil<b>", false});
         },
         page_answer(read_fixture("bad_detail.html"))},
    };
    SignInRig rig;
    const std::string state(kState);
    for (const auto& c : cases) {
        // A new pair for each row, because an accepted answer ends the wait and closes its
        // listeners.
        Loopback loopback = rig.prepare();
        auto waiting = rig.wait(loopback, state);
        auto browser = Browser::connect(loopback.port);
        browser.send(browser_request("/callback?code=c&state=" + state));
        Answer answer = take_answer(waiting);
        c.answer(rig, std::move(answer.connection));
        EXPECT_EQ(browser.read_to_end(), c.expected) << c.name;
    }
}

TEST(OauthListener, CutsASilentConnectionAfterFiveSecondsWhileServingOthers) {
    SignInRig rig;
    const std::string state(kState);
    Loopback loopback = rig.prepare();
    auto waiting = rig.wait(loopback, state);

    auto silent = Browser::connect(loopback.port);
    // The blank line that ends a head is missing, so the listener keeps reading this connection.
    silent.send("GET /callback?code=c&state=" + state + " HTTP/1.1\r\n");
    // The wait's deadline and the silent connection's limit.
    ASSERT_TRUE(rig.sleepers_reach(2));

    // Another browser is served while the first one still holds its connection.
    EXPECT_EQ(send_and_read(loopback.port, browser_request("/favicon.ico")), kNotFound);

    // The limit runs from the start of the connection; more bytes do not renew it.
    rig.clock().advance(4s);
    silent.send("Host: 127.0.0.1\r\n");
    // 4 s and 1 s reach the five-second limit. Had the Host line renewed it, it would run until 9
    // s and the read below would not end.
    rig.clock().advance(1s);
    EXPECT_EQ(silent.read_to_end(), kNotFound);

    // The wait goes on.
    auto browser = Browser::connect(loopback.port);
    browser.send(browser_request("/callback?code=later&state=" + state));
    Answer answer = take_answer(waiting);
    EXPECT_EQ(answer.outcome, "later");
}

TEST(OauthListener, ClosesTheLosingSecondAnswerUnanswered) {
    SignInRig rig;
    const std::string state(kState);
    Loopback loopback = rig.prepare();
    auto waiting = rig.wait(loopback, state);

    // Both are accepted and reading before either head is complete.
    auto a = Browser::connect(loopback.port);
    auto b = Browser::connect(loopback.port);
    const std::string head_a = browser_request("/callback?code=a&state=" + state);
    const std::string head_b = browser_request("/callback?code=b&state=" + state);
    // Dropping the last two bytes leaves each head one line end short, so the "\r\n" sent later
    // completes it.
    a.send(head_a.substr(0, head_a.size() - 2));
    b.send(head_b.substr(0, head_b.size() - 2));
    // The wait's deadline and one limit for each connection: three timers show that both browsers
    // were accepted.
    ASSERT_TRUE(rig.sleepers_reach(3));
    a.send("\r\n");
    b.send("\r\n");

    Answer answer = take_answer(waiting);
    // Either may win, since the order in which the two heads are completed is not fixed. The rest
    // of the test follows whichever code came back.
    ASSERT_TRUE(answer.outcome == "a" || answer.outcome == "b") << answer.outcome;
    Browser& winner = answer.outcome == "a" ? a : b;
    Browser& loser = answer.outcome == "a" ? b : a;
    // Read before the winner gets its page, so the loser's close must not depend on that answer.
    // It gets no bytes at all, not even kNotFound.
    EXPECT_EQ(loser.read_to_end(), "");

    const ResultPage page{"Signed in", "Your connector is ready to use.", std::nullopt, true};
    rig.send_page(std::move(answer.connection), page);
    EXPECT_EQ(winner.read_to_end(), page_answer(read_fixture("ok_plain.html")));
}

TEST(OauthListener, GivesNothingOnceTheDeadlinePasses) {
    SignInRig rig;
    Loopback loopback = rig.prepare();
    auto waiting = rig.wait(loopback, std::string(kState), kBrowserDeadline);
    ASSERT_TRUE(rig.sleepers_reach(1));
    rig.clock().advance(kBrowserDeadline);
    ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
    auto result = waiting.get();
    // A passed deadline is a success with nothing in it, not an error. take_answer would throw for
    // it, so the future is read directly.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(refused(loopback.port));
    if (loopback.ipv6) {
        EXPECT_TRUE(refused(loopback.port, true));
    }
}

TEST(OauthListener, DroppingTheWaitClosesTheListenersAndLeavesRunningConnectionsToFinish) {
    SignInRig rig;
    const std::string state(kState);
    Loopback loopback = rig.prepare();

    // The caller's task ends the wait from outside, as a cancelled sign-in does.
    auto caller = [&]() -> asio::awaitable<void> {
        // Bound before the co_await: g++ 12 destroys a braced temporary argument of a coroutine twice
        // when the call stands inside a co_await expression.
        auto waiting = wait_for_browser(loopback, StateCheck{state}, rig.clock(), kBrowserDeadline);
        // The one-second sleep finishes first, and the race then gives up the wait, long before
        // its own deadline.
        co_await race(std::move(waiting), rig.clock().sleep_for(1s));
    };
    // The coroutine reads its captures from the lambda object, so `caller` has to be a named local
    // that outlives it.
    auto dropped = asio::co_spawn(rig.executor(), caller(), asio::use_future);

    auto answering = Browser::connect(loopback.port);
    auto asking = Browser::connect(loopback.port);
    const std::string answer_head = browser_request("/callback?code=c&state=" + state);
    const std::string other_head = browser_request("/favicon.ico");
    answering.send(answer_head.substr(0, answer_head.size() - 2));
    asking.send(other_head.substr(0, other_head.size() - 2));
    // The caller's sleep, the wait's deadline and both connections' limits.
    ASSERT_TRUE(rig.sleepers_reach(4));

    // Ends the caller's sleep but leaves both connections 4 s of their five-second limit, so they
    // are still open for the lines sent below.
    rig.clock().advance(1s);
    ASSERT_EQ(dropped.wait_for(kHangLimit), std::future_status::ready);
    // Rethrows anything the caller's task threw, which would otherwise go unnoticed.
    dropped.get();
    EXPECT_TRUE(refused(loopback.port));
    if (loopback.ipv6) {
        EXPECT_TRUE(refused(loopback.port, true));
    }

    // An answer can no longer reach anyone; anything else is still told it is not found.
    answering.send("\r\n");
    asking.send("\r\n");
    EXPECT_EQ(answering.read_to_end(), "");
    EXPECT_EQ(asking.read_to_end(), kNotFound);
}

TEST(OauthListener, TwoSignInsAtOnceEachTakeTheirOwnAnswer) {
    SignInRig rig;
    // Replaces the first four characters, so both states keep the length of kState and differ only
    // at the start.
    const std::string state_one = "one-" + std::string(kState).substr(4);
    const std::string state_two = "two-" + std::string(kState).substr(4);
    Loopback one = rig.prepare();
    Loopback two = rig.prepare();
    ASSERT_NE(one.port, two.port);
    auto waiting_one = rig.wait(one, state_one);
    auto waiting_two = rig.wait(two, state_two);

    // The other sign-in's answer is not this one's.
    EXPECT_EQ(send_and_read(one.port, browser_request("/callback?code=x&state=" + state_two)), kNotFound);

    // The second sign-in's browser goes first while the first one's answer is taken first, so
    // answers matched by order of arrival would come out swapped.
    auto browser_two = Browser::connect(two.port);
    browser_two.send(browser_request("/callback?code=second&state=" + state_two));
    auto browser_one = Browser::connect(one.port);
    browser_one.send(browser_request("/callback?code=first&state=" + state_one));

    Answer answer_one = take_answer(waiting_one);
    Answer answer_two = take_answer(waiting_two);
    EXPECT_EQ(answer_one.outcome, "first");
    EXPECT_EQ(answer_two.outcome, "second");
    // Without a target the answer has no Location line, as the expected text below shows.
    rig.redirect(std::move(answer_one.connection), "303 See Other", std::nullopt);
    rig.redirect(std::move(answer_two.connection), "303 See Other", std::nullopt);
    const std::string see_other =
        "HTTP/1.1 303 See Other\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(browser_one.read_to_end(), see_other);
    EXPECT_EQ(browser_two.read_to_end(), see_other);
}

TEST(OauthListener, ServesTheBrowserOnIpv6Too) {
    SignInRig rig;
    const std::string state(kState);
    Loopback loopback = rig.prepare();
    if (!loopback.ipv6) GTEST_SKIP() << "this machine has no ::1";
    auto waiting = rig.wait(loopback, state);

    // A wrong request over IPv6 gets the same answer and leaves the shared wait running for the
    // callback that follows.
    EXPECT_EQ(send_and_read(loopback.port, browser_request("/favicon.ico"), true), kNotFound);
    auto browser = Browser::connect(loopback.port, true);
    ASSERT_EQ(browser.connect_error(), 0);
    browser.send(browser_request("/callback?code=six&state=" + state));
    Answer answer = take_answer(waiting);
    EXPECT_EQ(answer.outcome, "six");
    // The peer address shows that the handed over connection really came in through the IPv6
    // listener.
    EXPECT_EQ(answer.connection.remote_endpoint().address().to_string(), "::1");
}

}  // namespace
}  // namespace velmoran::oauth
