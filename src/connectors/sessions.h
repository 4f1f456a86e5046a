// sessions.h: how a connection's MCP client is built and kept. One client per connection lives in the
// session map of `Connectors`; a client is built from the connection's transport: an HTTP target for a
// server reached over HTTP (GitHub's remote endpoint among them), a program on this computer, or GitHub's
// MCP server image run through docker for an Enterprise host. At exit the programs are ended.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "connectors/github.h"
#include "connectors/refresh.h"
#include "connectors/state.h"
#include "mcp/mcp.h"

namespace velmoran::custom_connectors {

// An MCP request follows at most this many redirects, each to the origin of its first address.
constexpr int kMcpRedirects = 4;

// The HTTP MCP target for `address`: its extra headers checked in order (the first bad one is the
// answer: "Invalid header name: {name}" as given, "Invalid value for header {name}" with the name in
// lower case), an HTTP client with our user agent, the system's proxies, 10 s to connect and 90 s for
// a whole exchange, and the pins and CA of `network`. "Could not prepare the connection: {e}" when the
// client can't be built.
Result<std::shared_ptr<mcp::HttpServer>> http_client(std::string address,
                                                     std::vector<std::pair<std::string, std::string>> headers,
                                                     const connectors::TestNetwork& network = {});

}  // namespace velmoran::custom_connectors

namespace velmoran::connectors {

inline constexpr std::string_view kAccessRefusedText =
    "The app's access was refused. Reconnect it in Settings → Connectors.";
inline constexpr std::string_view kReadOnlyHeader = "X-MCP-Readonly";

// The refusal's sentence, or the failure's own.
std::string mcp_failure_text(const mcp::McpError& error);

// A program to start: its name, arguments (names only where secrets are concerned) and the values added
// to its environment.
struct Launch {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// GitHub's MCP server image for an Enterprise host: `docker run` with the names of the three variables
// on its command line and their values (the token among them) in its environment only.
Launch docker_launch(const GitHubSettings& github, std::string_view host, std::string token);

// The client of the GitHub connector: the remote endpoint with the toolsets header (and, read-only,
// kReadOnlyHeader "true" after it), or for an Enterprise host the docker launch with the stored token.
Result<mcp::Server> github_transport(const TokenContext& context, const GitHubTransport& github,
                                     std::string_view id, std::string_view account, bool read_only);

// A client for a program on this computer, started on first use.
mcp::Server local_client(const TokenContext& context, Launch launch);

// The connection's client: the cached one, else one built without the lock; when another caller filed
// one meanwhile, that one wins. A failed build files nothing.
Result<mcp::Server> session_for(const TokenContext& context, const Transport& transport, std::string_view id,
                                std::string_view account, bool read_only);

// Connects the session and lists its tools. The task holds its own references to both.
boost::asio::awaitable<mcp::McpResult<std::vector<mcp::McpTool>>> connect_session_task(mcp::Server session,
                                                                                      std::string token);

// The exit: the probed program first, then every session's; each program's whole tree ends, held by
// its pidfd. HTTP sessions are sent nothing. Blocks: run it off the async workers.
void shutdown(Connectors& connectors);

}  // namespace velmoran::connectors
