// protocol.h: the JSON-RPC messages of an MCP session, the rule that finds the answer to a request, and
// the paging of "tools/list". The same whichever transport carries the bytes.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "mcp/records.h"

namespace velmoran::mcp {

inline constexpr std::string_view kClientName = "Velmoran";
inline constexpr std::string_view kClientVersion = "0.3.0";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// A listing never asks for more pages than this, so a server that always names a next cursor can't
// keep the client busy for ever.
constexpr int kMaxToolPages = 20;
// Every answer either transport reads is capped here, so a hostile server can't exhaust memory.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// How an exchange fails. SignInNeeded carries no text: the caller words it.
struct McpError {
    enum class Kind { SignInNeeded, SessionGone, Message };
    Kind kind = Kind::Message;
    std::string text;

    static McpError message(std::string text) { return {Kind::Message, std::move(text)}; }
    static McpError sign_in_needed() { return {Kind::SignInNeeded, {}}; }
    static McpError session_gone() { return {Kind::SessionGone, {}}; }
    bool operator==(const McpError&) const = default;
};

template <class T>
using McpResult = tl::expected<T, McpError>;

inline tl::unexpected<McpError> mcp_fail(std::string text) {
    return tl::unexpected<McpError>(McpError::message(std::move(text)));
}

// Nothing for a 2xx status of an HTTP answer, else how the exchange fails.
std::optional<McpError> status_error(int status);

json::Value initialize_params();
json::Value tool_call_params(std::string_view name, json::Value arguments);

// Compact message texts, every object's members in byte order of their names.
std::string request_text(std::uint64_t id, std::string_view method, const json::Value& params);
std::string notification_text(std::string_view method);
// The reply to a request of the server, which this client does not serve; `id` is sent back unchanged.
std::string unsupported_reply_text(const json::Value& id);

// What a message from the server says about the request `id`.
struct Answer {
    enum class Kind { None, Result, Error };
    Kind kind = Kind::None;
    json::Value result;  // Result: a copy of the answer's "result"
    std::string error;   // Error: the sentence for the user

    bool found() const { return kind != Kind::None; }
};

Answer find_answer(const json::Value& message, std::uint64_t id);

// Asks for one page: "tools/list" with the given params; the result value or the failure.
using PageStep = std::function<boost::asio::awaitable<McpResult<json::Value>>(json::Value params)>;

// Every page's tools in order; a failing page fails the whole listing and drops what came before.
boost::asio::awaitable<McpResult<std::vector<McpTool>>> list_all_tools(PageStep step);

}  // namespace velmoran::mcp
