/*
 * Checks the HTTP side of the MCP client against a Python peer that logs each request as a line of
 * JSON. Each test starts the peer with options that shape its behaviour, sends requests through an
 * HttpServer handle, then reads the log back to see which messages went out, with which ids and
 * headers, and from which client port. The handle carries state from one request to the next: the
 * handshake, the session id, the protocol version and the message counter. Calling start() again
 * gives a new peer and a new handle, so the next call begins with a handshake.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/runtime.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/http.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace velmoran::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kPeer = std::string(VELMORAN_TEST_PEERS) + "/mcp_http_peer.py";

// One request as the peer saw it. The headers are a list of pairs and not a map, because the tests
// also check their order.
struct Logged {
    std::vector<std::pair<std::string, std::string>> headers;
    json::Value body;
    std::int64_t port = 0;  // the client's end of the connection

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, value] : headers)
            out.push_back(name);
        return out;
    }
    // Compares names exactly, upper and lower case included, and gives the first match. An absent
    // header gives nullopt, which differs from a header with an empty value.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

class HttpFixture : public ::testing::Test {
protected:
    // A stream still read to its end in the background would tell its reader on the runtime after the
    // runtime has gone: every transfer ends first, as at the app's exit.
    ~HttpFixture() override { http::stop_all_transfers(); }

    // May be called several times in one test; peer and handle are replaced, but the log path
    // stays the same, so a test that counts requests removes the log first.
    void start(std::vector<std::string> options) {
        std::vector<std::string> args{"/usr/bin/python3", kPeer, log_.string()};
        args.insert(args.end(), options.begin(), options.end());
        peer_ = testing::PeerProcess::start(args, dir_.path() / "peer.err");
        const std::string& line = peer_->first_line();
        ASSERT_TRUE(line.starts_with("port ")) << line;
        // "port 8080" plus a newline is 10 characters long, so substr(5, 4) leaves "8080".
        const std::string address = "http://127.0.0.1:" + line.substr(5, line.size() - 6) + "/mcp";
        auto client = http::Client::create(http_client_options());
        ASSERT_TRUE(client);
        // The extra header stands for one a user has configured; the header lists below expect it
        // right after Host.
        server_ = std::make_unique<HttpServer>(
            address, std::vector<http::Header>{{"X-MCP-Toolsets", "repos"}}, *client);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    // On a fresh handle this one call also brings about the handshake, so the log shows initialize
    // and notifications/initialized before the tools/call.
    McpResult<json::Value> call(std::string token = "") {
        return run(request(*server_, token, "tools/call",
                           tool_call_params("echo", json::Object{{"message", "hi"}})));
    }

    // Reads the whole log anew each time. A log that does not exist yet gives an empty list, since
    // the stream fails to open and the loop never runs.
    std::vector<Logged> logged() {
        std::vector<Logged> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            auto entry = json::parse(line);
            // Skips lines that are not valid JSON and entries that are no request, such as the
            // peer's note on how much it sent.
            if (!entry || !entry->get("headers")) continue;
            Logged logged;
            for (const auto& pair : entry->get("headers")->as_array())
                logged.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
            // The body is logged as text inside the JSON line, so it has to be parsed a second
            // time. It must be valid JSON itself.
            logged.body = *json::parse(entry->get("body")->as_string());
            // A port is at most 65535, which a double holds exactly.
            logged.port = static_cast<std::int64_t>(entry->get("port")->to_f64());
            out.push_back(std::move(logged));
        }
        return out;
    }

    // Gives one text per request, such as "tools/call 4". A notification has no id and shows its
    // method alone.
    std::vector<std::string> methods_and_ids() {
        std::vector<std::string> out;
        for (const auto& entry : logged()) {
            std::string text = entry.body.get("method")->as_string();
            if (const json::Value* id = entry.body.get("id")) text += " " + json::to_text(*id);
            out.push_back(text);
        }
        return out;
    }

    // Destroyed in reverse order: the handle goes first, then the peer, the runtime and last the
    // directory with the log.
    testing::TempDir dir_;
    std::filesystem::path log_ = dir_.path() / "requests.log";
    framework::Runtime runtime_;
    std::unique_ptr<testing::PeerProcess> peer_;
    std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpFixture, AFreshHandleHandshakesThenListsWithTheSessionHeadersInOrder) {
    start({"--session-id", "s-1", "--pages", "2"});
    auto tools = run(connect_http(*server_, "tok"));
    ASSERT_TRUE(tools) << tools.error().text;
    ASSERT_EQ(tools->size(), 2u);
    // The notification uses up no id, so the two pages get 2 and 3 right after the handshake's 1.
    EXPECT_EQ(methods_and_ids(), (std::vector<std::string>{"initialize 1", "notifications/initialized",
                                                           "tools/list 2", "tools/list 3"}));
    auto requests = logged();
    // The first request has neither protocol version nor session id, since both are learned from
    // its answer.
    EXPECT_EQ(requests[0].names(),
              (std::vector<std::string>{"Host", "X-MCP-Toolsets", "Content-Type", "Accept", "Authorization",
                                        "User-Agent", "Accept-Encoding", "Content-Length"}));
    EXPECT_EQ(requests[2].names(),
              (std::vector<std::string>{"Host", "X-MCP-Toolsets", "Content-Type", "Accept", "Authorization",
                                        "MCP-Protocol-Version", "Mcp-Session-Id", "User-Agent",
                                        "Accept-Encoding", "Content-Length"}));
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[2].header("User-Agent"), "Velmoran/0.3.0");
    EXPECT_EQ(requests[2].header("Accept"), "application/json, text/event-stream");
    // The session id is already in use for the notification, the first message after the answer to
    // initialize.
    EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s-1");
    EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "s-1");
    // The cursor of the first page comes back unchanged in the params of the second.
    EXPECT_EQ(json::to_text(requests[3].body),
              R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"cursor-2"}})");

    // The session stays: a call goes out alone with the next id.
    EXPECT_TRUE(call());
    EXPECT_EQ(methods_and_ids().back(), "tools/call 4");
    EXPECT_FALSE(logged().back().header("Authorization"));  // an empty token sends none
}

TEST_F(HttpFixture, AForgottenSessionIsOpenedOnceMore) {
    start({"--session-id", "s-1", "--forget", "1"});
    auto result = call();
    ASSERT_TRUE(result) << result.error().text;
    // The call with id 2 meets the forgotten session, so a new handshake follows and the call is
    // sent again. The ids go on counting over both sessions: 3 for the second initialize, 4 for
    // the repeated call.
    EXPECT_EQ(methods_and_ids(),
              (std::vector<std::string>{"initialize 1", "notifications/initialized", "tools/call 2",
                                        "initialize 3", "notifications/initialized", "tools/call 4"}));
}

TEST_F(HttpFixture, ASecondForgettingEndsTheRequest) {
    start({"--session-id", "s-1", "--forget", "2"});
    auto result = call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), McpError::message("The server ended the session."));
    // Two rounds of initialize, notification and call make six messages; a third round is not
    // tried.
    EXPECT_EQ(methods_and_ids().size(), 6u);
}

TEST_F(HttpFixture, FailuresFollowTheTables) {
    // `initializes` is how many handshakes the log must show, which tells whether the client tried
    // again.
    struct Case {
        std::vector<std::string> options;
        McpError expected;
        std::size_t initializes;
    };
    // A 404 is read by the step it answers: on initialize it means a wrong address, later a lost
    // session. These peers are started without a session id, and the 404 ends the request after
    // one handshake. The last case forces a status of 200 to show that success alone is not enough
    // without a readable answer.
    const Case cases[] = {
        {{"--status", "initialize=404"},
         McpError::message("Nothing answered at this address (HTTP 404). Check it."),
         1},
        {{"--status", "tools/call=404"}, McpError::message("The server ended the session."), 1},
        {{"--status", "notifications/initialized=404"},
         McpError::message("The server ended the session."),
         1},
        {{"--status", "initialize=401"}, McpError::sign_in_needed(), 1},
        {{"--status", "tools/call=401"}, McpError::sign_in_needed(), 1},
        {{"--status", "tools/call=403"},
         McpError::message("The server refused this request (HTTP 403): the account may not have access."),
         1},
        {{"--status", "tools/call=429"},
         McpError::message("The server is limiting requests (HTTP 429). Try again in a minute."),
         1},
        {{"--status", "tools/call=302"}, McpError::message("The server answered HTTP 302."), 1},
        {{"--status", "tools/call=500"}, McpError::message("The server answered HTTP 500."), 1},
        {{"--status", "tools/call=200"}, McpError::message("The server sent an unreadable answer."), 1},
    };
    for (const auto& c : cases) {
        // Removed before each start, so the count below covers this case only.
        std::filesystem::remove(log_);
        start(c.options);
        auto result = call();
        ASSERT_FALSE(result) << c.options[1];
        EXPECT_EQ(result.error(), c.expected) << c.options[1];
        std::size_t initializes = 0;
        // Adds 1 for each match. "notifications/initialized" does not count, because it begins
        // differently.
        for (const auto& entry : methods_and_ids())
            initializes += entry.starts_with("initialize");
        EXPECT_EQ(initializes, c.initializes) << c.options[1];
    }
}

TEST_F(HttpFixture, TheProtocolVersionComesFromAnInitializeText) {
    struct Case {
        std::string protocol;
        std::string sent;
    };
    // A version that is missing or no text falls back to the client's own. Text is sent back as it
    // came, even when it is empty or names a version the client does not know.
    const Case cases[] = {
        {"missing", "2025-06-18"}, {"number", "2025-06-18"}, {"", ""}, {"2099-01-01", "2099-01-01"}};
    for (const auto& c : cases) {
        std::filesystem::remove(log_);
        start({"--protocol", c.protocol});
        ASSERT_TRUE(call()) << c.protocol;
        // The last request is the tools/call. For the empty version the header must be present
        // with no value; an absent one would give nullopt and fail here.
        EXPECT_EQ(logged().back().header("MCP-Protocol-Version"), c.sent) << c.protocol;
        EXPECT_FALSE(logged().back().header("Mcp-Session-Id")) << c.protocol;
    }
}

TEST_F(HttpFixture, AnEventStreamIsLeftAtItsAnswer) {
    // Without --sse-end, which the next test adds, the answer has to be taken without counting on
    // the end of the stream.
    start({"--sse"});
    auto result = call();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_tool_result(*result).text, "called echo");
}

// A stream that ends right after its answer is read to its end in the background, so the next request
// goes over the same connection instead of a new one.
TEST_F(HttpFixture, AnEventStreamThatEndsLeavesItsConnectionForTheNextRequest) {
    start({"--sse", "--sse-end"});
    // The first round includes the handshake; the second sends only its call.
    for (int i = 0; i < 2; ++i) {
        auto result = call();
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(read_tool_result(*result).text, "called echo");
        // The rest of the stream is read after the answer is handed back: give it a moment.
        std::this_thread::sleep_for(300ms);
    }
    std::vector<std::int64_t> call_ports;
    // Handshake requests are left out, as only the connections of the two calls are compared.
    for (const auto& entry : logged())
        if (entry.body.get("method") && entry.body.get("method")->as_string() == "tools/call")
            call_ports.push_back(entry.port);
    ASSERT_EQ(call_ports.size(), 2u);
    // The port is the client's end, so equal ports show that the second call reused the connection
    // of the first.
    EXPECT_EQ(call_ports[0], call_ports[1]);
}

TEST_F(HttpFixture, OnlyTheExactEventStreamTypeIsAStream) {
    // Differs from the event stream type only in its capital letters, so the body is read as a
    // plain answer.
    start({"--content-type", "Text/Event-Stream"});
    auto result = call();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_tool_result(*result).text, "called echo");
}

TEST_F(HttpFixture, PlainAnswersAreCappedWhileTheyAreRead) {
    // The limit itself still passes and one byte more is refused, which fixes the cap as
    // inclusive.
    start({"--plain-bytes", std::to_string(kMaxAnswerBytes)});
    EXPECT_TRUE(call());
    start({"--plain-bytes", std::to_string(kMaxAnswerBytes + 1)});
    auto refused = call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "The server's answer is too large.");
}

TEST_F(HttpFixture, AnEndlessBodyIsCutOffEarly) {
    start({"--endless"});
    auto refused = call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "The server's answer is too large.");
    // The server logs how far it got once its writes fail on the closed connection.
    std::string last;
    std::optional<json::Value> entry;
    const auto give_up = std::chrono::steady_clock::now() + testing::kPeerStartLimit;
    // Polls because the peer writes its note after the client has already returned. The log is
    // opened anew in each round to see lines added since.
    while (!entry && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            auto parsed = json::parse(line);
            if (parsed && parsed->get("endless_sent")) entry = std::move(*parsed);
            // Kept only to show in the failure message what the peer logged last.
            last = line;
        }
    }
    ASSERT_TRUE(entry && entry->get("endless_sent")) << last;
    // 64u << 20 is 67108864 bytes. The bound is wide because the peer also counts bytes that it
    // wrote but the client never read, such as those left in socket buffers.
    EXPECT_LT(entry->get("endless_sent")->as_u64(), 64u << 20);
}

TEST_F(HttpFixture, ATokenHTTPCannotCarryFailsBeforeSending) {
    start({});
    // A line break cannot be part of a header value, so the request cannot be built. The log stays
    // empty: not even the initialize goes out.
    auto result = call("line\nbreak");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Couldn't reach the server: the address isn't valid.");
    EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace velmoran::mcp
