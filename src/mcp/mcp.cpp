/*
 * Routes tool calls and tool listings to whichever transport the server handle holds. Both
 * transports return the raw JSON result, which is then read the same way, so callers needn't know
 * which one is in use.
 */
#include "mcp/mcp.h"

namespace velmoran::mcp {

// The handle is taken by value, so this coroutine shares ownership of the transport and it can't
// vanish during an await.
boost::asio::awaitable<McpResult<ToolResult>> call_tool(Server server, std::string token, std::string name,
                                                        json::Value arguments) {
    json::Value params = tool_call_params(name, std::move(arguments));
    McpResult<json::Value> answered;
    if (auto* http = std::get_if<std::shared_ptr<HttpServer>>(&server.transport))
        answered = co_await request(**http, std::move(token), "tools/call", std::move(params));
    else
        answered = co_await std::get<1>(server.transport)->request("tools/call", std::move(params));
    if (!answered) co_return tl::unexpected(std::move(answered.error()));
    co_return read_tool_result(*answered);
}

boost::asio::awaitable<McpResult<std::vector<McpTool>>> connect_and_list_tools(Server server,
                                                                               std::string token) {
    if (auto* http = std::get_if<std::shared_ptr<HttpServer>>(&server.transport))
        co_return co_await connect_http(**http, std::move(token));
    // A plain pointer is enough: `server` lives in this coroutine's frame until the listing is
    // done.
    mcp_stdio::StdioServer* local = std::get<1>(server.transport).get();
    co_return co_await list_all_tools(
        [local](json::Value params) { return local->request("tools/list", std::move(params)); });
}

}  // namespace velmoran::mcp
