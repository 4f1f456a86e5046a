// github_connect.h: GitHub connected with a pasted personal access token (also for an Enterprise host),
// the repositories a GitHub connection can see, and the disconnect of any connection.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "base/error.h"
#include "connectors/github.h"
#include "connectors/records.h"
#include "connectors/refresh.h"
#include "mcp/protocol.h"
#include "store/store.h"

namespace velmoran::connectors {

inline constexpr std::string_view kPasteTokenText = "Paste a GitHub personal access token.";
inline constexpr std::string_view kTokenRefusedText =
    "GitHub refused this token. Check it, and that it hasn't expired.";
inline constexpr std::string_view kUnreadableListText = "GitHub sent an unreadable list.";

// A personal access token is at most this long; GitHub's own are well under it.
inline constexpr std::size_t kMaxTokenBytes = 500;
// The repositories are asked for a page of this many at a time, at most kMaxRepoPages pages.
inline constexpr int kRepoPageSize = 100;
inline constexpr int kMaxRepoPages = 3;
// A page of 100 repositories is about 600 kB as GitHub writes it; an answer beyond this is no page.
inline constexpr std::size_t kMaxRepoPageBytes = std::size_t{16} << 20;

// The pasted text without white space around it and without any number of leading "Bearer ", if it is
// then 1 to kMaxTokenBytes printable ASCII characters with no space; else kPasteTokenText.
Result<std::string> clean_token(std::string_view pasted);

// The Enterprise host label of what the user typed for the host; none for GitHub itself (nothing typed,
// or GitHub's own host). "Give the Enterprise host, like {example} or {example}." for anything that is
// not an https address with a dotted host name.
Result<std::optional<std::string>> enterprise_host(const GitHubSettings& github,
                                                   const std::optional<std::string>& host);

// GitHub's REST API origin for the host label (none: GitHub itself), without a trailing slash.
std::string api_origin(const GitHubSettings& github, const std::optional<std::string>& host);

// Checks the token with GitHub, saves it and then the record, and answers the record as built (the
// stored copy keeps the replaced record's readOnly flag and tools turned off).
boost::asio::awaitable<Result<Connection>> connect_token(TokenContext context, store::Db& db,
                                                         std::string token, std::optional<std::string> host);

// The full names ("owner/name") of the repositories the token sees, most recently pushed first, at most
// kMaxRepoPages pages; GitHub's 401 as the sign-in refusal.
boost::asio::awaitable<mcp::McpResult<std::vector<std::string>>> list_github_repos(account::Website site,
                                                                                   std::string origin,
                                                                                   std::string token);

// The repositories of a GitHub connection, with the token step; any other id has none.
boost::asio::awaitable<Result<std::vector<std::string>>> repo_names(TokenContext context, store::Db& db,
                                                                    std::string id, std::string account);

// Removes a connection: a GitHub browser sign-in is revoked at the account website first (its outcome
// ignored), then the keychain entry goes, then every record of the connection, then its session.
boost::asio::awaitable<Result<void>> disconnect(TokenContext context, store::Db& db, std::string id,
                                                std::string account);

}  // namespace velmoran::connectors
