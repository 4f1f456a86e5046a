// github.h: the built-in GitHub connector, the outside addresses and names it depends on, and how a
// connection's server is reached (its transport).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "connectors/records.h"

namespace velmoran::connectors {

inline constexpr std::string_view kGitHubId = "github";
inline constexpr std::string_view kGitHubName = "GitHub";
inline constexpr std::string_view kToolsetsHeader = "X-MCP-Toolsets";
inline constexpr std::string_view kNotConnectedText = "That connector isn't connected any more.";

// What GitHub's services are called and where they answer. The build sets the defaults (the values of
// the real services); tests put their fakes in their place.
struct GitHubSettings {
    std::string host;                     // "github.com"
    std::string api_origin;               // the REST API's origin
    std::string enterprise_cloud_domain;  // hosts under it are GitHub Enterprise Cloud
    std::string example_host;             // shown as an example of an Enterprise Server host
    std::string example_cloud_host;       // shown as an example of an Enterprise Cloud host
    std::string mcp_endpoint;             // the remote MCP server
    std::string toolsets;                 // the value of kToolsetsHeader
    std::string image;                    // the MCP server's container image, for Enterprise hosts
    std::string oauth_client_id;          // the app's OAuth client at GitHub
};

// The values the program was built with.
const GitHubSettings& builtin_github();

// How a connection's server is reached.
struct GitHubTransport {
    std::optional<std::string> host;  // the Enterprise host label; none for github.com
};
struct HttpTransport {
    std::string name;
    std::string url;
};
struct LocalTransport {
    std::string name;
    std::string command;
    std::vector<std::string> args;
};
using Transport = std::variant<GitHubTransport, HttpTransport, LocalTransport>;

// The transport of the first record with this id and account. "github" needs no record; any other id
// needs one with a `name` and a `url` or `command`, else kNotConnectedText.
Result<Transport> transport_of(const std::vector<Connection>& list, std::string_view id,
                               std::string_view account);

// "GitHub", or the connector's name.
std::string display_name(const Transport& transport);

}  // namespace velmoran::connectors
