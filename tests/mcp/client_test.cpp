/*
 * Runs the MCP client functions against Python peer scripts, once as a child process on standard
 * input and output and once over HTTP on the local machine. The fixture builds a Server for either
 * transport, runs coroutines on its own runtime and lets the test thread wait on a future. The
 * peer writes what it receives to a log in a temporary directory. Tests read that log back to
 * check the order of messages, and also to learn that a request is under way before they abandon
 * it or send another beside it.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/race.h"
#include "framework/clock.h"
#include "mcp/mcp.h"
#include "mcp/support.h"
#include "relay/cancel_registry.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace velmoran::mcp {
namespace {

using test::process_gone;
using test::read_file;

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kStdioPeer = std::string(VELMORAN_TEST_PEERS) + "/mcp_stdio_peer.py";
const std::string kHttpPeer = std::string(VELMORAN_TEST_PEERS) + "/mcp_http_peer.py";

// Waits, at most as long as a peer may take to start, until `ready` holds.
template <class F>
bool eventually(F ready) {
    // The clock is looked at only after `ready` has failed, so the condition is tried at least
    // once and also after the last sleep.
    const auto give_up = std::chrono::steady_clock::now() + testing::kPeerStartLimit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ClientFixture : public ::testing::Test {
protected:
    // A stream still read to its end in the background would tell its reader on the runtime after the
    // runtime has gone: every transfer ends first, as at the app's exit.
    ~ClientFixture() override { http::stop_all_transfers(); }

    // The script takes its log path first, then the pid file, then the test's own options. The pid
    // file lets a test find the child after the client has let go of it.
    Server local(std::vector<std::string> options) {
        std::vector<std::string> args{kStdioPeer, log_.string(), "--pid-file", pid_file_.string()};
        args.insert(args.end(), options.begin(), options.end());
        return Server{mcp_stdio::StdioServer::create("/usr/bin/python3", std::move(args), {},
                                                     mcp_stdio::Context{&runtime_, std::nullopt, {}})};
    }

    Server remote(std::vector<std::string> options) {
        std::vector<std::string> args{"/usr/bin/python3", kHttpPeer, log_.string()};
        args.insert(args.end(), options.begin(), options.end());
        // Held in the fixture, so the peer outlives this function; starting another one replaces
        // it.
        peer_ = testing::PeerProcess::start(args, dir_.path() / "peer.err");
        const std::string& line = peer_->first_line();
        EXPECT_TRUE(line.starts_with("port ")) << line;
        auto client = http::Client::create(http_client_options());
        EXPECT_TRUE(client);
        // The cut drops the five characters of "port " and one closing character: "port 8080" plus
        // a newline is 10 long, so substr(5, 4) gives "8080".
        return Server{
            std::make_shared<HttpServer>("http://127.0.0.1:" + line.substr(5, line.size() - 6) + "/mcp",
                                         std::vector<http::Header>{}, *client)};
    }

    template <class T>
    std::future<T> start(asio::awaitable<T> work) {
        // The coroutine runs on the runtime while the caller goes on; a thrown exception reaches
        // the caller through the future.
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future);
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        // Blocks the test thread until the work ends, so it must not be called from the runtime
        // itself.
        return start(std::move(work)).get();
    }

    // Runs `work` against a stop signal that is raised once `in_flight` holds; true when the stop won.
    template <class T>
    bool abandoned(asio::awaitable<T> work, std::function<bool()> in_flight) {
        auto registration = registry_.register_request("call-1");
        EXPECT_TRUE(registration);
        StopSignal signal = registration->signal;
        // A second thread is needed because run() below blocks this one. The result of
        // `eventually` is ignored on purpose: if the request never shows up, the cancel still
        // comes after the limit and the test fails instead of hanging.
        std::thread stopper([&] {
            eventually(in_flight);
            registry_.cancel("call-1");
        });
        // Work and signal come in as parameters because those are kept in the coroutine's own
        // frame, while captures would live only in the lambda object.
        auto stopped_first = [](asio::awaitable<T> w, StopSignal s) -> asio::awaitable<bool> {
            auto raced = co_await race(std::move(w), s.wait());
            // The index follows the order of the arguments: 1 means that the wait for the stop
            // ended first.
            co_return raced.index() == 1;
        };
        const bool stopped = run(stopped_first(std::move(work), signal));
        // Joined before finish(), so "call-1" is still registered when the other thread cancels
        // it, and the references it captured are still alive.
        stopper.join();
        registry_.finish(*registration);
        return stopped;
    }

    std::string logged() { return read_file(log_); }
    // std::stoi stops at the first character that is no digit, but throws when there is no number,
    // so the peer must have written its pid by now.
    pid_t peer_pid() { return std::stoi(read_file(pid_file_)); }

    // Members are built in this order and destroyed in reverse: the paths need the directory and
    // the registry needs the clock.
    testing::TempDir dir_;
    std::filesystem::path log_ = dir_.path() / "peer.log";
    std::filesystem::path pid_file_ = dir_.path() / "peer.pid";
    framework::SystemClock clock_;
    CancelRegistry registry_{clock_};
    framework::Runtime runtime_;
    std::unique_ptr<testing::PeerProcess> peer_;
};

TEST_F(ClientFixture, ListsAndCallsOnEitherTransport) {
    for (bool over_http : {false, true}) {
        // Each round starts without the log of the other transport.
        std::filesystem::remove(log_);
        Server server = over_http ? remote({"--pages", "2"}) : local({"--pages", "2"});
        auto tools = run(connect_and_list_tools(server, "ignored-by-local-servers"));
        ASSERT_TRUE(tools) << over_http << " " << tools.error().text;
        ASSERT_EQ(tools->size(), 2u) << over_http;
        EXPECT_EQ((*tools)[0].name, "t1") << over_http;
        auto result = run(call_tool(server, "", "echo", json::Object{{"message", "hi"}}));
        ASSERT_TRUE(result) << over_http << " " << result.error().text;
        EXPECT_FALSE(result->is_error) << over_http;
        EXPECT_TRUE(result->text.starts_with("called echo")) << over_http << " " << result->text;
    }
}

TEST_F(ClientFixture, SignInNeededHasNoText) {
    Server server = remote({"--status", "tools/list=401"});
    auto tools = run(connect_and_list_tools(server, "expired"));
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), McpError::sign_in_needed());
}

TEST_F(ClientFixture, AnAbandonedHttpCallClosesItsConnectionAtOnce) {
    Server server = remote({"--hang"});
    // The stop waits until the peer has logged the call, so it hits a request under way and not
    // one still being connected.
    EXPECT_TRUE(abandoned(call_tool(server, "", "echo", json::Object{}),
                          [&] { return logged().find("tools/call") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return logged().find("client_closed") != std::string::npos; }));
}

TEST_F(ClientFixture, AStartAbandonedDuringTheHandshakeTakesItsChildAlong) {
    Server server = local({"--silent-init"});
    EXPECT_TRUE(abandoned(connect_and_list_tools(server, ""), [&] { return !logged().empty(); }));
    auto& stdio = std::get<1>(server.transport);
    // Checked without polling: the client must have given up its child by the time the abandoned
    // start returns. Only the end of the process itself may take a little longer.
    EXPECT_EQ(stdio->pid(), 0u);
    EXPECT_TRUE(eventually([&] { return process_gone(peer_pid()); }));
}

TEST_F(ClientFixture, AWaitingCallGoesBetweenTwoPages) {
    Server server = local({"--pages", "3", "--list-delay", "200"});
    // start() and not run(), because the listing has to be still going when the call is made.
    auto listing = start(connect_and_list_tools(server, ""));
    // Without this wait the call could go out before the first page was asked for, and the order
    // below would prove nothing.
    ASSERT_TRUE(eventually([&] { return logged().find(R"("method":"tools/list")") != std::string::npos; }));
    auto call = run(call_tool(server, "", "echo", json::Object{}));
    ASSERT_TRUE(call) << call.error().text;
    auto tools = listing.get();
    ASSERT_TRUE(tools) << tools.error().text;
    EXPECT_EQ(tools->size(), 3u);
    std::vector<std::string> order;
    std::istringstream lines(logged());
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(R"("method":")");
        // The searched text is 10 characters long, so the name starts at `at` + 10 and ends before
        // the next quote. With `at` = 1 and "tools/call", the quote is at 21 and the length is 21
        // - 1 - 10 = 10.
        order.push_back(line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
    // The call goes out after the page being fetched and before the second, so it does not wait
    // for the whole listing.
    EXPECT_EQ(order, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                               "tools/call", "tools/list", "tools/list"}));
}

}  // namespace
}  // namespace velmoran::mcp
