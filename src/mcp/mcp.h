// mcp.h: the MCP client's face for the connectors: a server handle of either transport, listing its
// tools and calling one. Both operations may be abandoned at any await: race them with the request's
// stop signal, `co_await race(call_tool(...), signal.wait())`. An abandoned local-program request leaves
// the server marked busy (its next request starts a fresh child), one abandoned while the program
// starts ends that child, and an abandoned HTTP request cancels its transfer at once.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mcp/http.h"
#include "mcp/protocol.h"
#include "mcp/records.h"
#include "mcp/stdio.h"

namespace velmoran::mcp {

// The live handle of one connector's server; the transport's object holds its session and id counter.
struct Server {
    std::variant<std::shared_ptr<HttpServer>, std::shared_ptr<mcp_stdio::StdioServer>> transport;
};

// The token is used over HTTP only (empty: none). SessionGone never leaves these.
boost::asio::awaitable<McpResult<ToolResult>> call_tool(Server server, std::string token, std::string name,
                                                        json::Value arguments);
boost::asio::awaitable<McpResult<std::vector<McpTool>>> connect_and_list_tools(Server server,
                                                                               std::string token);

}  // namespace velmoran::mcp
