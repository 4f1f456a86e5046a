/*
 * Builds the JSON-RPC texts sent to an MCP server and interprets what comes back: HTTP statuses,
 * answers matched by id, and paged tool lists. It does no I/O of its own; list_all_tools is handed
 * a step that performs the request, so the same paging serves both transports.
 */
#include "mcp/protocol.h"

#include "json/writer.h"

namespace velmoran::mcp {

// No error for 200 to 299. A 404 is given its own kind because it may mean a forgotten session,
// which a caller can renew.
std::optional<McpError> status_error(int status) {
    if (status >= 200 && status < 300) return std::nullopt;
    switch (status) {
        case 401:
            return McpError::sign_in_needed();
        case 403:
            return McpError::message(
                "The server refused this request (HTTP 403): the account may not have access.");
        case 404:
            return McpError::session_gone();
        case 429:
            return McpError::message("The server is limiting requests (HTTP 429). Try again in a minute.");
        default:
            return McpError::message("The server answered HTTP " + std::to_string(status) + ".");
    }
}

json::Value initialize_params() {
    return json::Object{
        {"capabilities", json::Object{}},
        {"clientInfo", json::Object{{"name", kClientName}, {"version", kClientVersion}}},
        {"protocolVersion", kProtocolVersion},
    };
}

json::Value tool_call_params(std::string_view name, json::Value arguments) {
    return json::Object{{"arguments", std::move(arguments)}, {"name", name}};
}

// With id 7 and method "tools/list" the text starts
// {"id":7,"jsonrpc":"2.0","method":"tools/list","params": and the params follow.
std::string request_text(std::uint64_t id, std::string_view method, const json::Value& params) {
    // Written by hand so the caller's params are not copied into a new object; the keys already are in
    // byte order.
    std::string out = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":";
    json::write_string(out, method);
    out += ",\"params\":";
    json::write(out, params);
    out += '}';
    return out;
}

std::string notification_text(std::string_view method) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
    json::write_string(out, method);
    out += '}';
    return out;
}

// Code -32601 is JSON-RPC's "method not found". The id is written back as the JSON value it came
// as, so a string id stays a string.
std::string unsupported_reply_text(const json::Value& id) {
    std::string out = R"({"error":{"code":-32601,"message":"Not supported by this client"},"id":)";
    json::write(out, id);
    out += R"(,"jsonrpc":"2.0"})";
    return out;
}

namespace {

Answer answer_of_object(const json::Value& message, std::uint64_t id) {
    const json::Value* found_id = message.get("id");
    // Only a whole, non-negative number is an id: "2", 2.0 and -1 name no request of ours.
    if (!found_id || !found_id->is_u64() || found_id->as_u64() != id) return {};
    // Looked at before the result, so a message that carries both counts as an error.
    if (const json::Value* error = message.get("error")) {
        const json::Value* text = error->get("message");
        Answer answer;
        answer.kind = Answer::Kind::Error;
        answer.error = "The server reported an error: " +
                       (text && text->is_string() ? text->as_string() : std::string("unknown error"));
        return answer;
    }
    if (const json::Value* result = message.get("result")) {
        Answer answer;
        answer.kind = Answer::Kind::Result;
        answer.result = *result;
        return answer;
    }
    return {};
}

}  // namespace

Answer find_answer(const json::Value& message, std::uint64_t id) {
    if (!message.is_array()) return answer_of_object(message, id);
    // Nested batches are searched with a stack of their own, so a deeply nested message can't recurse.
    struct Frame {
        const json::Array* array;
        std::size_t next;
    };
    std::vector<Frame> stack{{&message.as_array(), 0}};
    while (!stack.empty()) {
        // This reference is invalid after the push below, which may move the frames. That is why
        // `next` is advanced first and `top` isn't used afterwards. In [[A], B] the outer frame
        // already points at B when [A] is pushed, and resumes there once the inner frame is
        // popped.
        Frame& top = stack.back();
        if (top.next == top.array->size()) {
            stack.pop_back();
            continue;
        }
        const json::Value& element = (*top.array)[top.next++];
        if (element.is_array()) {
            stack.push_back({&element.as_array(), 0});
            continue;
        }
        Answer answer = answer_of_object(element, id);
        if (answer.found()) return answer;
    }
    return {};
}

// Fetches page after page, passing on the cursor from the previous one; the first request has
// none. A failed page fails the whole listing, and the tools gathered so far are dropped.
boost::asio::awaitable<McpResult<std::vector<McpTool>>> list_all_tools(PageStep step) {
    std::vector<McpTool> tools;
    std::optional<std::string> cursor;
    for (int page = 0; page < kMaxToolPages; ++page) {
        json::Value params =
            cursor ? json::Value(json::Object{{"cursor", *cursor}}) : json::Value(json::Object{});
        auto result = co_await step(std::move(params));
        if (!result) co_return tl::unexpected(std::move(result.error()));
        if (const json::Value* page_tools = result->get("tools")) collect_tools(tools, *page_tools);
        const json::Value* next = result->get("nextCursor");
        // A missing, non-string or empty cursor marks the last page.
        if (!next || !next->is_string() || next->as_string().empty()) co_return tools;
        cursor = next->as_string();
    }
    // Reached when kMaxToolPages pages all named a next one, for instance a server that repeats
    // its cursor.
    co_return mcp_fail("The server's tool list never ended.");
}

}  // namespace velmoran::mcp
