// routes.cpp: the route handler: the health probe, the key, the route table, the method and the body.
#include <array>
#include <utility>

#include "json/reader.h"
#include "local_api/gate.h"
#include "local_api/local_api.h"
#include "local_api/relay.h"

namespace velmoran::local_api {

namespace {

// A row of the route table. The views point at string literals, so a row can be copied or pointed
// to for the whole run of the program.
struct Route {
    std::string_view path;
    std::string_view method;
    std::string_view kind;
};

// The whole vocabulary of the server: what each kind means is the frontend's to answer.
constexpr std::array kRoutes{
    Route{"/v1/models", "GET", "models"},
    Route{"/v1/chat/completions", "POST", "chat"},
    Route{"/v1/messages", "POST", "messages"},
    Route{"/api/v1/models", "GET", "localModels"},
    Route{"/api/v1/images", "POST", "image"},
    Route{"/api/v1/videos", "POST", "video"},
    Route{"/api/v1/assistant", "POST", "assistant"},
    Route{"/api/v1/models/load", "POST", "load"},
    Route{"/api/v1/models/eject", "POST", "eject"},
};

// Exact, case-sensitive comparison: "/v1/models" is found, "/v1/models/" gives null. The pointer
// refers into the static table, so it stays valid across the caller's co_await.
const Route* find_route(std::string_view path) {
    for (const auto& route : kRoutes)
        if (route.path == path) return &route;
    return nullptr;
}

// Copies the key out while the read lock is held, so the caller compares without it. If the lock
// can't be had, the result is empty, which handle_request answers with 401.
std::string current_key(LocalApi& api) {
    auto key = api.key.read();
    return key ? std::string(**key) : std::string();
}

}  // namespace

boost::asio::awaitable<Answer> handle_request(const ServerState& state, const std::string& method,
                                              std::string_view path, const HeaderList& headers,
                                              const std::string& body, bool messages) {
    // Answered ahead of the key check and whatever the method, so a probe needs no key.
    if (path == "/health") {
        json::Object health{{"apiVersion", json::Value(kApiVersion)},
                            {"app", json::Value("Velmoran")},
                            {"ok", json::Value(true)},
                            {"version", json::Value(state.api->context().version)}};
        co_return json_response(200, health);
    }
    const std::string key = current_key(*state.api);
    // An empty key means none is loaded; testing that first refuses the request before any
    // comparison.
    if (key.empty() || !key_matches(headers, key))
        co_return error_response(
            messages, 401, "Missing or wrong API key. Copy it from Settings → Local API.", "UNAUTHORIZED");
    // Looked up only after the key has matched, so a caller without it gets 401 for known and
    // unknown paths alike.
    const Route* route = find_route(path);
    if (!route)
        co_return error_response(messages, 404,
                                 "No such route. See /v1/models, /v1/chat/completions and /v1/messages.",
                                 "NOT_FOUND");
    // The path is known by now: GET on /v1/chat/completions is 405, not 404.
    if (method != route->method) co_return error_response(messages, 405, "Method not allowed.", std::nullopt);
    json::Value relayed;
    // For a GET route the request's body is ignored and relayed stays a default json::Value.
    if (route->method == "POST") {
        auto parsed = json::parse(body);
        if (!parsed || !parsed->is_object())
            co_return error_response(messages, 400, "The request body must be a JSON object.", "BAD_REQUEST");
        relayed = std::move(*parsed);
    }
    // Awaited here rather than handed back, because relay() works on references to relayed and
    // state, and this frame must stay alive until it ends.
    co_return co_await relay(state, route->kind, relayed, messages);
}

}  // namespace velmoran::local_api
