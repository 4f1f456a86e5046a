/*
 * Runs the stdio client against real child processes, mostly a scripted Python peer whose options
 * choose how it misbehaves. The peer logs the lines it receives, so a test can check both the
 * answer a caller gets and the exact requests that were sent. The child starts with the first
 * request, is kept for later ones, and is replaced after a crash, a kill or an abandoned call,
 * while request ids run on across restarts. Tests that look at a process id read it from a file
 * the peer writes, which exists only once the peer has been started with that option.
 */
#include <signal.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/race.h"
#include "json/reader.h"
#include "mcp/stdio.h"
#include "mcp/support.h"
#include "proc/program_checks.h"
#include "support/temp_dir.h"

namespace velmoran::mcp_stdio {
namespace {

using mcp::test::process_gone;
using mcp::test::read_file;

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";
const std::string kPeer = std::string(VELMORAN_TEST_PEERS) + "/mcp_stdio_peer.py";

// A line feed ends a line rather than starting another, so "a\nb\n" gives two lines and empty text
// gives none. Empty lines in the middle are kept, and a last line without a line feed still
// counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Gives each test its own directory, log and runtime, so the line counts that tests expect start
// from an empty log. Servers made within one test share that log.
class StdioFixture : public ::testing::Test {
protected:
    std::shared_ptr<StdioServer> server(std::vector<std::string> options, Limits limits = {}) {
        // The peer takes the log path as its first argument; the options follow it.
        std::vector<std::string> args{kPeer, log_.string()};
        args.insert(args.end(), options.begin(), options.end());
        return StdioServer::create(kPython, std::move(args), {}, Context{&runtime_, std::nullopt, limits});
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        // Blocks the test's thread until the coroutine has finished on the runtime, and rethrows
        // what it threw. It must not be called from the runtime's own work, which would then wait
        // for itself.
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    // The arguments must be valid JSON, because the parsed value is dereferenced unchecked. The
    // default is 16 bytes long, which is the number the peer's "called echo with 16 bytes"
    // reports.
    McpResult<json::Value> call(StdioServer& s, std::string_view arguments = R"({"message":"hi"})") {
        auto params = mcp::tool_call_params("echo", *json::parse(arguments));
        return run(s.request("tools/call", std::move(params)));
    }

    std::vector<std::string> logged() { return lines_of(read_file(log_)); }
    // Needs a server started with the pid file option that has already written the file: std::stoi
    // throws on empty text.
    pid_t peer_pid() { return std::stoi(read_file(pid_file_)); }

    // Must stay above the two paths, whose initializers use it. Members are destroyed in reverse
    // order, so the runtime goes first and the directory last.
    testing::TempDir dir_;
    std::filesystem::path log_ = dir_.path() / "lines.log";
    std::filesystem::path pid_file_ = dir_.path() / "peer.pid";
    framework::Runtime runtime_;
};

// Object keys are written sorted, which is why "id" precedes "jsonrpc" here; the lines are
// compared as text, so the order matters.
constexpr std::string_view kInitializeLine =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"Velmoran","version":"0.3.0"},"protocolVersion":"2025-06-18"}})";
constexpr std::string_view kInitializedLine = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Folds success and failure into one text, so that a call that fails unexpectedly shows its error
// in the failed comparison.
std::string text_of(const McpResult<json::Value>& result) {
    if (!result) return "error: " + result.error().text;
    return mcp::read_tool_result(*result).text;
}

// The handshake takes id 1 and the two pages take 2 and 3; the initialized notification has no id
// and uses none up. The second page is asked for with the cursor that came with the first.
TEST_F(StdioFixture, ListsPagesAfterOneHandshakeAndNumbersOn) {
    auto s = server({"--pages", "2", "--banner", "--notify"});
    auto step = [&](json::Value params) { return s->request("tools/list", std::move(params)); };
    auto tools = run(mcp::list_all_tools(step));
    ASSERT_TRUE(tools) << tools.error().text;
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[1].name, "t2");
    EXPECT_NE(s->pid(), 0u);
    EXPECT_EQ(read_file(log_),
              std::string(kInitializeLine) + "\n" + std::string(kInitializedLine) + "\n" +
                  R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
                  "\n"
                  R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"cursor-2"}})"
                  "\n");

    // A second listing reuses the child: no new handshake, the ids run on.
    auto again = run(mcp::list_all_tools(step));
    ASSERT_TRUE(again);
    auto lines = logged();
    // The first listing left four lines, and two more pages without a handshake make six.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

// The server's own request arrives while the call is waiting. It is refused with its id sent back
// unchanged as text, and the call still gets its answer. The four lines are the two of the
// handshake, the call and this refusal.
TEST_F(StdioFixture, AnswersTheServersOwnRequestAndKeepsWaiting) {
    auto s = server({"--ping", "--notify"});
    auto result = call(*s);
    EXPECT_EQ(text_of(result), "called echo with 16 bytes");
    auto lines = logged();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(
        lines[2],
        R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})");
    EXPECT_EQ(
        lines[3],
        R"({"error":{"code":-32601,"message":"Not supported by this client"},"id":"ping-1","jsonrpc":"2.0"})");
}

TEST_F(StdioFixture, AnErrorAnswerKeepsTheChild) {
    auto s = server({"--error-call"});
    auto result = call(*s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "The server reported an error: no such tool");
    const auto pid = s->pid();
    EXPECT_NE(pid, 0u);
    // A second failing call on the same child: an error answer is an answer, so the connection is
    // still in step and needs no restart.
    EXPECT_FALSE(call(*s));
    EXPECT_EQ(s->pid(), pid);
    EXPECT_EQ(logged().size(), 4u);  // one handshake, two calls
}

TEST_F(StdioFixture, ACrashQuotesTheLastSixStderrLinesAndTheNextCallRestartsWithTheNextId) {
    auto s = server({"--stderr-lines", "7", "--crash-on-call", "--pid-file", pid_file_.string()});
    auto result = call(*s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "The server stopped (it closed its output). It said:\n"
              "stderr line 2\nstderr line 3\nstderr line 4\nstderr line 5\nstderr line 6\nstderr line 7");
    EXPECT_EQ(s->pid(), 0u);
    EXPECT_TRUE(process_gone(peer_pid()));

    // Each run logs three lines: initialize, initialized and the call. The first run used ids 1
    // and 2, so the second handshake, at index 3, carries 3 and its call, at index 5, carries 4.
    EXPECT_FALSE(call(*s));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[3].starts_with(R"({"id":3,"jsonrpc":"2.0","method":"initialize")")) << lines[3];
    EXPECT_TRUE(lines[5].starts_with(R"({"id":4,"jsonrpc":"2.0","method":"tools/call")")) << lines[5];
}

// Only the last 4,000 bytes of standard error are kept, cut where a character begins: 3,000 two-byte
// characters and a line feed lose their first 2,002 bytes, not 2,001.
TEST_F(StdioFixture, TheStderrTailIsCutWhereACharacterBegins) {
    auto s = server({"--stderr-wide", "3000", "--crash-on-call", "--pid-file", pid_file_.string()});
    auto result = call(*s);
    ASSERT_FALSE(result);
    std::string wide;
    // The peer writes 6,001 bytes. The last 4,000 would begin at offset 2,001, inside a character,
    // so the tail begins at 2,002 and holds 3,999 bytes: 1,999 characters and the line feed, which
    // the message leaves out.
    for (int i = 0; i < 1999; ++i)
        wide += "\u00e9";
    EXPECT_EQ(result.error().text, "The server stopped (it closed its output). It said:\n" + wide);
}

TEST_F(StdioFixture, AServerThatSaysNothingAndClosesItsOutput) {
    auto s = server({"--close-stdout", "--pid-file", pid_file_.string()});
    auto result = call(*s);
    ASSERT_FALSE(result);
    // With nothing on standard error the message ends after the reason, without "It said:".
    EXPECT_EQ(result.error().text, "The server stopped (it closed its output).");
    EXPECT_TRUE(process_gone(peer_pid()));
}

TEST_F(StdioFixture, AChildThatExitedIsReplacedWithANewHandshake) {
    auto s = server({"--exit-after-answer", "--pid-file", pid_file_.string()});
    EXPECT_EQ(text_of(call(*s)), "called echo with 16 bytes");
    // Only a child that has already gone is noticed; one still on its way out fails the call instead.
    while (!process_gone(peer_pid()))
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(text_of(call(*s)), "called echo with 16 bytes");
    auto lines = logged();
    // The first child may or may not have read its end of input before it exited.
    std::size_t initializes = 0;
    // Each comparison adds 0 or 1, so this counts the handshakes whatever other lines the log
    // holds.
    for (const auto& line : lines)
        initializes += line.find(R"("method":"initialize")") != std::string::npos;
    EXPECT_EQ(initializes, 2u);
    EXPECT_TRUE(lines.back().starts_with(R"({"id":4,"jsonrpc":"2.0","method":"tools/call")")) << lines.back();
}

TEST_F(StdioFixture, TimeLimitsEndTheChild) {
    struct Case {
        std::string_view name;
        std::vector<std::string> options;
        Limits limits;  // only the limit under test is short: a loaded machine may start Python slowly
        std::string_view expected;
    };
    const Case cases[] = {
        {"silent call", {"--silent-call"}, Limits{60s, 300ms}, "The server took too long to answer."},
        {"text id", {"--text-id"}, Limits{60s, 300ms}, "The server took too long to answer."},
        // Long enough for a loaded machine to start Python and write the pid file before the limit.
        {"silent initialize",
         {"--silent-init"},
         Limits{1500ms, 60s},
         "The server didn't start in 3 minutes."},
    };
    for (const auto& c : cases) {
        // Without this, a case whose peer failed to write its file would read the process id of
        // the case before it and pass wrongly.
        std::filesystem::remove(pid_file_);
        auto options = c.options;
        options.insert(options.end(), {"--pid-file", pid_file_.string()});
        auto s = server(options, c.limits);
        auto result = call(*s);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text, c.expected) << c.name;
        // A child that missed its limit is ended, not kept: a late answer could otherwise arrive
        // during a later request.
        EXPECT_EQ(s->pid(), 0u) << c.name;
        EXPECT_TRUE(process_gone(peer_pid())) << c.name;
    }
}

// The answer limit runs from each request's start: slow answers that together take longer than one
// limit all arrive, and a request that then gets no answer still runs out of time.
TEST_F(StdioFixture, TheAnswerLimitStartsAgainWithEveryRequest) {
    // Four answers at 300 ms each take at least 1,200 ms together, more than the limit of 1,000
    // ms, while each one stays well below it.
    auto s = server({"--list-delay", "300", "--silent-call"}, Limits{60s, 1000ms});
    for (int i = 0; i < 4; ++i) {
        auto listed = run(s->request("tools/list", json::Object{}));
        ASSERT_TRUE(listed) << "request " << i << ": " << listed.error().text;
    }
    auto silent = call(*s);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text, "The server took too long to answer.");
}

TEST_F(StdioFixture, StartFailuresStartNothing) {
    struct Case {
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {"velmoran-no-such-program",
         "velmoran-no-such-program isn't installed on this computer (or isn't on the PATH)."},
        {"npx;rm", ""},
    };
    for (const auto& c : cases) {
        auto s = StdioServer::create(c.command, {}, {}, Context{&runtime_, std::nullopt, {}});
        auto result = run(s->request("tools/list", json::Object{}));
        ASSERT_FALSE(result) << c.command;
        if (!c.expected.empty()) {
            EXPECT_EQ(result.error().text, c.expected);
        } else {
            auto checked = projects::check_launch_command(c.command, {}, {});
            ASSERT_FALSE(checked);
            EXPECT_EQ(result.error().text, checked.error().message);
        }
        // Neither a missing program nor a refused command leaves a child behind.
        EXPECT_EQ(s->pid(), 0u);
    }
}

// Tests both sides of the limit: a line of exactly the limit is accepted, and one byte more is
// refused and ends the child.
TEST_F(StdioFixture, LinesUpToSixteenMebibytesAreRead) {
    const std::size_t limit = mcp::kMaxAnswerBytes;
    auto fits = server({"--answer-bytes", std::to_string(limit)});
    auto result = call(*fits);
    ASSERT_TRUE(result) << result.error().text;
    // The peer pads the text so that the whole line, its line feed included, is `limit` bytes.
    const std::string_view around =
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":""}]}})"
        "\n";
    EXPECT_EQ(mcp::read_tool_result(*result).text.size(), limit - around.size());

    auto over = server({"--answer-bytes", std::to_string(limit + 1), "--pid-file", pid_file_.string()});
    auto refused = call(*over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "The server's answer is too large.");
    EXPECT_TRUE(process_gone(peer_pid()));
}

// The peer has 2 MiB to write before it reads, and the request is over 4 MiB, both far beyond what
// a pipe holds. A client that wrote the whole request before reading would block while the peer
// blocks too, and neither would go on.
TEST_F(StdioFixture, ALargeRequestReachesAServerThatFilledItsOutputFirst) {
    auto s = server({"--fill-stdout", std::to_string(2 << 20)});
    const std::string big = R"({"message":")" + std::string(4 << 20, 'm') + R"("})";
    EXPECT_EQ(text_of(call(*s, big)), "called echo with " + std::to_string(big.size()) + " bytes");
}

TEST_F(StdioFixture, AGrandchildStartedThroughAShellIsEndedWithTheTree) {
    // The command after the semicolon keeps the shell alive as the parent; with the peer as its
    // last command, a shell may replace itself with it, and there would be no grandchild. The
    // process id in the file is the peer's, not the shell's.
    const std::string line = kPython + " " + kPeer + " " + log_.string() + " --silent-call --pid-file " +
                             pid_file_.string() + "; true";
    auto s = StdioServer::create("/bin/sh", {"-c", line}, {},
                                 Context{&runtime_, std::nullopt, Limits{60s, 300ms}});
    auto result = call(*s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "The server took too long to answer.");
    EXPECT_TRUE(process_gone(peer_pid()));
}

TEST_F(StdioFixture, AKilledServerStopsTheCallAndTheNextOneStartsCleanly) {
    auto s = server({"--silent-call", "--stderr-lines", "1", "--pid-file", pid_file_.string()});
    // Starts the child, so its process id can be read before the thread uses it. The log then
    // holds three lines, and the call makes the fourth.
    EXPECT_TRUE(run(s->request("tools/list", json::Object{})));
    const pid_t first = peer_pid();
    std::thread killer([&] {
        // The call is in flight once the request line is in the log.
        while (logged().size() < 4)
            std::this_thread::sleep_for(5ms);
        ::kill(first, SIGKILL);
    });
    auto result = call(*s);
    // Joined before the first ASSERT: leaving the test with a thread still joinable would end the
    // whole program.
    killer.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "The server stopped (it closed its output). It said:\nstderr line 1");
    EXPECT_EQ(s->pid(), 0u);
    EXPECT_TRUE(run(s->request("tools/list", json::Object{})));
    EXPECT_NE(peer_pid(), first);
}

TEST_F(StdioFixture, AnAbandonedCallLeavesBusyAndTheNextCallReplacesTheChild) {
    auto s = server({"--silent-call", "--pid-file", pid_file_.string()});
    // Started first, so the call is given up while its request is in flight, not during the start.
    ASSERT_TRUE(run(s->request("tools/list", json::Object{})));
    // Must stay a named variable while the coroutine runs, because the coroutine reaches its
    // captures through this object. Index 1 means the timer won the race and the request was given
    // up.
    auto abandoned = [&]() -> asio::awaitable<bool> {
        asio::steady_timer give_up(co_await asio::this_coro::executor, 300ms);
        auto raced = co_await race(s->request("tools/call", mcp::tool_call_params("echo", json::Object{})),
                                   give_up.async_wait(asio::use_awaitable));
        co_return raced.index() == 1;
    };
    EXPECT_TRUE(run(abandoned()));
    // The abandoned request is still unanswered at the child, so the server stays marked busy. The
    // next request sees this and starts a new child rather than risk reading the old answer.
    EXPECT_TRUE(s->busy());
    const pid_t first = peer_pid();

    auto listed = run(s->request("tools/list", json::Object{}));
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_TRUE(process_gone(first));
    EXPECT_NE(peer_pid(), first);
    EXPECT_FALSE(s->busy());
}

// A request waiting for the child while another holds it can be given up: it leaves the queue at
// once and never reaches the server, even after the holder is done.
TEST_F(StdioFixture, ARequestAbandonedWhileWaitingForTheChildSendsNothing) {
    auto s = server({"--silent-call", "--pid-file", pid_file_.string()}, Limits{60s, 1500ms});
    ASSERT_TRUE(run(s->request("tools/list", json::Object{})));
    // Spawned without waiting, unlike run(), so the test can go on while this call holds the
    // child. Its limit of 1,500 ms leaves the second request ample time to give up after 100 ms.
    auto holder = asio::co_spawn(runtime_.executor(),
                                 s->request("tools/call", mcp::tool_call_params("echo", json::Object{})),
                                 asio::use_future);
    // The fourth line is the holder's call, so from here on the child is surely taken and the next
    // request has to queue.
    while (logged().size() < 4)
        std::this_thread::sleep_for(5ms);

    auto abandoned = [&]() -> asio::awaitable<bool> {
        asio::steady_timer give_up(co_await asio::this_coro::executor, 100ms);
        auto raced =
            co_await race(s->request("tools/list", json::Object{}), give_up.async_wait(asio::use_awaitable));
        co_return raced.index() == 1;
    };
    EXPECT_TRUE(run(abandoned()));
    // Waits for the holder to time out, the moment at which a request still queued would get its
    // turn.
    auto held = holder.get();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text, "The server took too long to answer.");
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 4u) << "the abandoned request was sent after all";
    EXPECT_NE(lines[3].find(R"("method":"tools/call")"), std::string::npos);
}

TEST_F(StdioFixture, ShutdownEndsTheRunningChild) {
    auto s = server({"--pid-file", pid_file_.string()});
    EXPECT_TRUE(run(s->request("tools/list", json::Object{})));
    EXPECT_NE(s->pid(), 0u);
    s->shutdown();
    // No waiting is needed: the child has already been ended when shutdown returns.
    EXPECT_EQ(s->pid(), 0u);
    EXPECT_TRUE(process_gone(peer_pid()));
}

}  // namespace
}  // namespace velmoran::mcp_stdio
