// http.h: MCP over streamable HTTP. Every message is one POST to the server's address; the answer is
// one JSON body or an event stream, and the session id handed out on "initialize" goes back on every
// later message.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "http/client.h"
#include "json/value.h"
#include "mcp/protocol.h"

namespace velmoran::mcp {

// The open session: the protocol version the server answered and the session id it gave, if any.
struct Session {
    std::string protocol_version;
    std::optional<std::string> session_id;
    bool operator==(const Session&) const = default;
};

// The options of the HTTP client an MCP server is reached with: our user agent, 10 s to connect and
// 90 s for a whole exchange.
http::ClientOptions http_client_options();

class HttpServer {
public:
    HttpServer(std::string address, std::vector<http::Header> extra_headers,
               std::shared_ptr<http::Client> client, http::RedirectPolicy policy = {})
        : address(std::move(address)),
          extra_headers(std::move(extra_headers)),
          client(std::move(client)),
          policy(std::move(policy)) {}

    const std::string address;
    const std::vector<http::Header> extra_headers;
    const std::shared_ptr<http::Client> client;
    const http::RedirectPolicy policy;
    // When set, each message gets a policy of its own from it (one that counts its hops), in place of
    // `policy`. Set before the server is shared.
    std::function<http::RedirectPolicy()> redirects;
    // Sent with every message (tests lead a server's name to a local fake). Set before the server is
    // shared.
    std::vector<http::HostPin> pins;

    http::RedirectPolicy policy_for_message() const { return redirects ? redirects() : policy; }

    AsyncMutex slot_lock;
    std::optional<Session> slot;  // under slot_lock
    std::atomic<std::uint64_t> next_id{1};
};

// The POST for one message; sends nothing.
http::Request build_request(const HttpServer& server, std::string_view token, const Session* session,
                            std::string body);

struct Posted {
    json::Value result;
    std::optional<std::string> session_id;
};

boost::asio::awaitable<McpResult<Posted>> post_message(HttpServer& server, std::string_view token,
                                                       const Session* session, std::string_view method,
                                                       const json::Value& params);
boost::asio::awaitable<McpResult<void>> send_notification(HttpServer& server, std::string_view token,
                                                          const Session& session, std::string_view method);
boost::asio::awaitable<McpResult<Session>> open_session(HttpServer& server, std::string token);
// Opens the session as needed, and once more when the server forgot the one it gave an id.
boost::asio::awaitable<McpResult<json::Value>> request(HttpServer& server, std::string token,
                                                       std::string method, json::Value params);
boost::asio::awaitable<McpResult<std::vector<McpTool>>> connect_http(HttpServer& server, std::string token);

}  // namespace velmoran::mcp
