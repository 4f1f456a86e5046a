// calls.h: a connection's tool list and the one road of a tool call. Every call passes the user's
// consent rules in a fixed order (tools turned off, the GitHub connector's own tool lists, read only)
// before its session, its stop signal and its token step; the stop signal is watched through the call
// itself, so Stop answers at once wherever the call is.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connectors/refresh.h"
#include "mcp/records.h"
#include "relay/cancel_registry.h"
#include "store/store.h"

namespace velmoran::connectors {

// The tools this app uses with the GitHub connector, and those among them that merge and delete.
inline constexpr std::array<std::string_view, 23> kGitHubTools{
    "get_me",          "search_repositories", "get_file_contents",   "list_commits",
    "search_code",     "list_issues",         "search_issues",       "issue_read",
    "list_pull_requests", "pull_request_read", "issue_write",        "add_issue_comment",
    "create_pull_request", "list_branches",   "create_branch",       "push_files",
    "delete_file",     "update_pull_request", "update_pull_request_branch", "pull_request_review_write",
    "merge_pull_request", "create_repository", "fork_repository"};
inline constexpr std::array<std::string_view, 2> kRiskyTools{"merge_pull_request", "delete_file"};

inline constexpr std::string_view kStoppedText = "Stopped.";
inline constexpr std::string_view kRiskyText =
    "Merging and deleting are turned off for this account: turn on \"Allow merging and deleting\" in "
    "Settings → Connectors.";
inline constexpr std::string_view kReadOnlyText =
    "This connector is set to read only: turn that off in Settings → Connectors to make changes.";

// The cached list, else a listing through the session with a fresh token, a copy then cached. A
// failed listing leaves the cache as it was; the cache's lock is never held across the listing.
boost::asio::awaitable<Result<std::vector<mcp::McpTool>>> tools_of(TokenContext context, Transport transport,
                                                                  std::string id, std::string account,
                                                                  bool read_only, bool skip_cache);

// The tools of a stored connection, by its first record's read-only flag; `refresh` asks the server again.
boost::asio::awaitable<Result<std::vector<mcp::McpTool>>> connector_tools(TokenContext context, store::Db& db,
                                                                         std::string id, std::string account,
                                                                         bool refresh);

// One tool call under the consent rules, stoppable through `cancels` by `request_id`. A result the
// server marks as an error is still a result.
boost::asio::awaitable<Result<mcp::ToolResult>> connector_call(TokenContext context, store::Db& db,
                                                              CancelRegistry& cancels, std::string request_id,
                                                              std::string id, std::string account,
                                                              std::string name, json::Value arguments);

}  // namespace velmoran::connectors
