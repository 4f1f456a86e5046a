// gate.cpp: the request gate and the answers it and the routes build.
#include "local_api/gate.h"

#include <chrono>
#include <utility>

#include "http/reason_phrase.h"
#include "json/record.h"
#include "json/writer.h"
#include "local_api/local_api.h"
#include "local_api/records.h"

namespace velmoran::local_api {

namespace {

constexpr std::string_view kHostRefusal =
    "This server only answers requests addressed to 127.0.0.1 or localhost.";
constexpr std::string_view kOriginRefusal =
    "Web pages can't use the local API. Turn on \"Browser pages\" in Settings → Local API to allow them.";
constexpr std::string_view kBearer = "Bearer ";

// A header value the rules below may look at: visible ASCII and tab. Anything else reads as absent,
// so a value with bytes a client would not send can't be half-matched.
bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
    return true;
}

// A missing header and one with unusable bytes both come back as an empty view, so host_allowed
// refuses either and key_matches moves on from such an Authorization to x-api-key.
std::string_view usable_header(const HeaderList& headers, std::string_view name) {
    auto value = first_header(headers, name);
    if (!value || !visible_ascii(*value)) return {};
    return *value;
}

// The error type follows from the status alone, so callers never pass one. Statuses without a case
// of their own, such as the relay's 500, 503 and 504, become api_error.
std::string_view type_name(std::uint16_t status) {
    switch (status) {
        case 400:
        case 405:
            return "invalid_request_error";
        case 401:
            return "authentication_error";
        case 403:
            return "permission_error";
        case 404:
            return "not_found_error";
        case 409:
        case 429:
            return "rate_limit_error";
        default:
            return "api_error";
    }
}

std::uint16_t sendable_status(std::uint16_t status) {
    return status >= 100 && status <= 999 ? status : 200;
}

// A body that doesn't parse as Named gives no model instead of an error: this reading serves the
// log only, and handle_request still gets the untouched body.
std::optional<std::string> named_model(const std::string& body) {
    auto named = json::from_text<Named>(body);
    if (!named) return std::nullopt;
    return std::move(named->model);
}

}  // namespace

std::string_view request_path(std::string_view target) {
    // Without a '?', find gives npos and substr keeps the whole target. "/v1/models?x=1" gives
    // "/v1/models", and "?x=1" gives "/". The view points into the caller's target, which must
    // outlive it.
    std::string_view path = target.substr(0, target.find('?'));
    return path.empty() ? std::string_view("/") : path;
}

bool messages_style(std::string_view path) {
    return path.starts_with("/v1/messages");
}

bool host_allowed(const HeaderList& headers, std::uint16_t port) {
    const std::string_view host = usable_header(headers, "Host");
    const std::string port_text = std::to_string(port);
    return host == "127.0.0.1:" + port_text || host == "localhost:" + port_text;
}

bool key_matches(const HeaderList& headers, std::string_view expected) {
    std::string_view offered;
    const std::string_view authorization = usable_header(headers, "Authorization");
    // A Bearer value decides alone: when its key is wrong, x-api-key isn't tried.
    if (authorization.size() >= kBearer.size() && authorization.starts_with(kBearer)) {
        offered = authorization.substr(kBearer.size());
    } else {
        offered = usable_header(headers, "x-api-key");
    }
    // Equal lengths also keep offered[i] in range in the loop below.
    if (offered.size() != expected.size()) return false;
    unsigned char differences = 0;
    // Differing bits pile up without an early exit. "abc" against "abd" leaves 0x63 ^ 0x64 = 0x07,
    // so the result is nonzero and the keys don't match.
    for (std::size_t i = 0; i < expected.size(); ++i)
        differences |= static_cast<unsigned char>(offered[i] ^ expected[i]);
    return differences == 0;
}

Answer json_response(std::uint16_t status, const json::Value& value) {
    Answer answer;
    answer.status = sendable_status(status);
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = json::to_text(value);
    return answer;
}

Answer error_response(bool messages, std::uint16_t status, std::string_view message,
                      std::optional<std::string_view> code) {
    const json::Value type(type_name(status));
    // The Messages shape has an outer "type" of "error" and no place for the code, which is
    // dropped here. The other shape always carries "code", as null when there is none.
    if (messages) {
        json::Object error{{"message", json::Value(message)}, {"type", type}};
        return json_response(status, json::Object{{"error", std::move(error)}, {"type", "error"}});
    }
    json::Object error{{"code", code ? json::Value(*code) : json::Value(nullptr)},
                       {"message", json::Value(message)},
                       {"type", type}};
    return json_response(status, json::Object{{"error", std::move(error)}});
}

void record_request(LocalApi& api, std::string_view method, std::string_view path,
                    std::optional<std::string> model, std::uint16_t status,
                    std::chrono::steady_clock::time_point start) {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    LocalApiLogEntry entry;
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time. The duration below uses steady_clock, so clock changes don't disturb it.
    entry.at = since_epoch.count() < 0
                   ? 0
                   : static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
    entry.method = std::string(method);
    entry.path = std::string(path);
    entry.model = std::move(model);
    entry.status = status;
    entry.ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
    if (status >= 400) entry.error = std::string(http::reason_phrase(status).value_or("error"));
    // The entry is built before the lock is taken, so the lock covers just the push and the trim.
    // If the lock can't be had, the entry is dropped and the request's answer is unaffected.
    auto log = api.log.lock();
    if (!log) return;
    (*log)->push_back(std::move(entry));
    // New entries go to the back, so the 201st pushes out the oldest.
    while ((*log)->size() > kMaxLogEntries)
        (*log)->pop_front();
}

// The order matters: host, then origin, then preflight, and only then the route. Refusals and
// preflights return without a log entry.
boost::asio::awaitable<Answer> serve_request(const ServerState& state, const std::string& method,
                                             const std::string& target, const HeaderList& headers,
                                             const std::string& body) {
    const std::string_view path = request_path(target);
    const bool messages = messages_style(path);
    Answer answer;
    if (!host_allowed(headers, state.port)) {
        answer = error_response(messages, 403, kHostRefusal, std::nullopt);
    } else if (first_header(headers, "Origin") && !state.cors) {
        // Tested with first_header, not usable_header, so an Origin with odd bytes still counts as
        // present and is refused.
        answer = error_response(messages, 403, kOriginRefusal, std::nullopt);
    } else if (method == "OPTIONS") {
        // Browsers send a preflight without the key, so it is answered before handle_request,
        // which tests the key.
        answer.status = 204;
    } else {
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::string> model = named_model(body);
        answer = co_await handle_request(state, method, path, headers, body, messages);
        // For a streamed answer this runs before the body is sent, so the entry holds the head's
        // status and the time until then.
        record_request(*state.api, method, path, std::move(model), answer.status, start);
    }
    if (state.cors) {
        // Set on refusals and errors too, since a page can't read an answer without it.
        answer.set_header("Access-Control-Allow-Origin", "*");
        answer.set_header("Access-Control-Allow-Headers",
                          "authorization, content-type, x-api-key, anthropic-version");
        answer.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    }
    co_return answer;
}

}  // namespace velmoran::local_api
