// connectors.h: the connector commands: the list, the user's choices on one connection, stopping a
// browser sign-in, tool lists and tool calls, and local programs as connectors.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "connectors/records.h"
#include "connectors/state.h"
#include "json/raw_text.h"
#include "json/value.h"
#include "mcp/records.h"
#include "relay/cancel_registry.h"
#include "store/store.h"

namespace velmoran::commands::connectors {

using velmoran::connectors::Connection;
using velmoran::connectors::Connectors;

// The stored records, as the stored list reads (an unreadable element is left out).
Result<json::RawText> connectors_list(store::Db& db);
Result<Connection> connector_rename(store::Db& db, std::string id, std::string account, std::string name);
Result<Connection> connector_allow_risky(store::Db& db, std::string id, std::string account, bool allow);
Result<Connection> connector_set_read_only(store::Db& db, Connectors& connectors, std::string id,
                                           std::string account, bool read_only);
Result<Connection> connector_set_tools_off(store::Db& db, std::string id, std::string account,
                                           std::vector<std::string> off);
// Aborts the browser sign-in that is waiting, if any.
void connector_cancel_connect(Connectors& connectors);

// GitHub through the browser: null once the browser has been asked to open GitHub's page; the outcome
// comes as "connector-connected" or "connector-connect-error".
boost::asio::awaitable<Result<void>> connector_connect(framework::App& app, std::string id);
boost::asio::awaitable<Result<Connection>> connector_connect_token(framework::App& app, std::string token,
                                                                   std::optional<std::string> host);
// The full names of the repositories a GitHub connection sees; none for any other connector.
boost::asio::awaitable<Result<std::vector<std::string>>> connector_names(framework::App& app, std::string id,
                                                                         std::string account);
boost::asio::awaitable<Result<void>> connector_disconnect(framework::App& app, std::string id,
                                                          std::string account);

boost::asio::awaitable<Result<std::vector<mcp::McpTool>>> connector_tools(framework::App& app, std::string id,
                                                                         std::string account, bool refresh);
boost::asio::awaitable<Result<mcp::ToolResult>> connector_call(framework::App& app, std::string request_id,
                                                              std::string id, std::string account,
                                                              std::string name, json::Value arguments);
void connector_call_cancel(CancelRegistry& cancels, std::string request_id);
boost::asio::awaitable<Result<json::RawText>> connector_probe_local(framework::App& app, std::string command,
                                                                   std::vector<std::string> args,
                                                                   std::map<std::string, std::string> env,
                                                                   std::optional<std::string> replace);
Result<Connection> connector_add_local(framework::App& app, std::string name, std::string command,
                                       std::vector<std::string> args, std::map<std::string, std::string> env,
                                       std::optional<std::string> replace);
void connector_cancel_local(Connectors& connectors);

// A server reached over HTTP: what it needs ("ready" keeps its tools for the add), then the add.
boost::asio::awaitable<Result<json::RawText>> connector_probe(framework::App& app, std::string url,
                                                              std::optional<std::string> token);
Result<Connection> connector_add_custom(framework::App& app, std::string name, std::string url,
                                        std::optional<std::string> replace);
// Its OAuth sign-in in the browser: null once the browser has been asked to open the authorize page;
// the outcome comes as "connector-signed-in" or "connector-connect-error".
boost::asio::awaitable<Result<void>> connector_sign_in(framework::App& app, std::string url,
                                                       std::optional<std::string> client_id,
                                                       std::optional<std::string> client_secret);

// The exit's step: the local programs of the connectors end, with their trees.
void stop_connectors(framework::App& app);

inline constexpr std::array kConnectorCommands{
    sync_command<"connectors_list", &connectors_list, "db">(),
    sync_command<"connector_rename", &connector_rename, "db", "id", "account", "name">(),
    sync_command<"connector_allow_risky", &connector_allow_risky, "db", "id", "account", "allow">(),
    sync_command<"connector_set_read_only", &connector_set_read_only, "db", "connectors", "id", "account",
                 "readOnly">(),
    sync_command<"connector_set_tools_off", &connector_set_tools_off, "db", "id", "account", "off">(),
    sync_command<"connector_cancel_connect", &connector_cancel_connect, "connectors">(),
    task_command<"connector_connect", &connector_connect, "app", "id">(),
    task_command<"connector_connect_token", &connector_connect_token, "app", "token", "host">(),
    task_command<"connector_names", &connector_names, "app", "id", "account">(),
    task_command<"connector_disconnect", &connector_disconnect, "app", "id", "account">(),
    task_command<"connector_tools", &connector_tools, "app", "id", "account", "refresh">(),
    task_command<"connector_call", &connector_call, "app", "requestId", "id", "account", "name", "arguments">(),
    sync_command<"connector_call_cancel", &connector_call_cancel, "cancels", "requestId">(),
    task_command<"connector_probe_local", &connector_probe_local, "app", "command", "args", "env", "replace">(),
    sync_command<"connector_add_local", &connector_add_local, "app", "name", "command", "args", "env",
                 "replace">(),
    sync_command<"connector_cancel_local", &connector_cancel_local, "connectors">(),
    task_command<"connector_probe", &connector_probe, "app", "url", "token">(),
    sync_command<"connector_add_custom", &connector_add_custom, "app", "name", "url", "replace">(),
    task_command<"connector_sign_in", &connector_sign_in, "app", "url", "clientId", "clientSecret">(),
};

}  // namespace velmoran::commands::connectors
