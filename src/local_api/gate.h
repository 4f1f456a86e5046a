// gate.h: what every request of the local API passes before and after its route, and the building
// blocks of the answers: the host and origin rules, the key test, the error and JSON answers, and the
// request log.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "local_api/answer.h"

namespace velmoran::local_api {

class LocalApi;

// What every request of one running server gets; fixed for the server's life.
struct ServerState {
    std::shared_ptr<LocalApi> api;
    std::uint16_t port = 0;  // the port the listener bound
    bool cors = false;       // "Browser pages"
};

// The request target's path without the query; "/" when it is empty.
std::string_view request_path(std::string_view target);
// Errors on these paths take the Messages API's shape.
bool messages_style(std::string_view path);

// Only "127.0.0.1:{port}" and "localhost:{port}", exactly: a page that got a name of its own to
// resolve to 127.0.0.1 (DNS rebinding) names another host.
bool host_allowed(const HeaderList& headers, std::uint16_t port);
// Takes time that depends only on the expected key's length, not on where an offered key differs.
bool key_matches(const HeaderList& headers, std::string_view expected);

// Compact JSON with sorted keys, status 100-999 else 200, Content-Type application/json.
Answer json_response(std::uint16_t status, const json::Value& value);
Answer error_response(bool messages, std::uint16_t status, std::string_view message,
                      std::optional<std::string_view> code);

void record_request(LocalApi& api, std::string_view method, std::string_view path,
                    std::optional<std::string> model, std::uint16_t status,
                    std::chrono::steady_clock::time_point start);

// The router's one handler: host and origin rules, preflight, the route, the log, the CORS headers.
// The arguments are the caller's and must outlive the returned awaitable.
boost::asio::awaitable<Answer> serve_request(const ServerState& state, const std::string& method,
                                             const std::string& target, const HeaderList& headers,
                                             const std::string& body);

// The route handler: health, key, route, method, body, then the relay.
boost::asio::awaitable<Answer> handle_request(const ServerState& state, const std::string& method,
                                              std::string_view path, const HeaderList& headers,
                                              const std::string& body, bool messages);

}  // namespace velmoran::local_api
