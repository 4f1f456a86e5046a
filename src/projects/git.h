// git.h: the git operations of a project (status, diff, log, commit, branches, remotes, push) and the
// push retry that borrows the sign-in of the user's connected GitHub accounts.
//
// A retry's token reaches git only as an extra HTTP header in GIT_CONFIG_* variables of that one
// child, scoped to GitHub's web origin; and such a push runs no hooks of the repository, git being
// pointed at an empty folder made for it and removed after it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "projects/git_runner.h"

namespace velmoran::project_git {

inline constexpr std::string_view GITHUB_WEB_ORIGIN = "https://github.com/";

struct Status {};
struct Init {};
struct Remote {};
struct Push {};
struct Diff {
    std::optional<std::string> path;
};
struct Log {
    std::optional<std::uint32_t> count;
};
struct Commit {
    std::string message;
    std::vector<std::string> paths;
};
struct NewBranch {
    std::string name;
};
struct AddRemote {
    std::string url;
};
using GitOp = std::variant<Status, Diff, Log, Commit, NewBranch, Remote, Push, Init, AddRemote>;

struct GitStatus {
    bool repo = true;
    std::optional<std::string> branch;
    std::vector<std::string> changed;
    std::string text;
    std::optional<std::string> note;
    std::optional<std::string> remote;
    std::optional<std::string> remote_url;
    std::optional<std::string> upstream;
    std::optional<std::uint32_t> ahead;
    bool operator==(const GitStatus&) const = default;
};

inline constexpr std::size_t kMaxDiffBytes = 524288;

bool valid_branch_name(std::string_view name);
bool valid_remote_address(std::string_view address);
bool is_access_denied(std::string_view text);
// The address without the user information of an https:// or ssh:// address (a token may sit there);
// other forms as they are.
std::string without_user_info(std::string_view address);

// The connections the retry may borrow a sign-in from, and the way to their current tokens.
struct Connection {
    std::string id;
    std::string account;
    std::optional<std::string> host;
};
struct ConnectorAccess {
    std::function<Result<std::vector<Connection>>()> load_connections;
    std::function<boost::asio::awaitable<Result<std::string>>(std::string id, std::string account)>
        refresh_tokens;
};

// Where the git operations run and what they may reach.
struct GitContext {
    framework::Runtime* runtime = nullptr;
    std::string github_origin = std::string(GITHUB_WEB_ORIGIN);  // tests point it at a local server
    std::filesystem::path temp_folder;  // empty: the system's temporary folder
    std::chrono::milliseconds push_timeout = kPushTimeout;
    ConnectorAccess connectors;
};

// One operation in the project folder.
boost::asio::awaitable<Result<GitStatus>> run_op(GitContext context, std::filesystem::path folder, GitOp op);

boost::asio::awaitable<Result<GitStatus>> upstream_state(GitContext context, std::filesystem::path folder);
boost::asio::awaitable<Result<GitStatus>> push(GitContext context, std::filesystem::path folder,
                                               std::optional<std::string> token);
boost::asio::awaitable<Result<GitStatus>> push_with_connector_accounts(GitContext context,
                                                                       std::filesystem::path folder,
                                                                       std::string first_error);

}  // namespace velmoran::project_git

namespace velmoran::json {

template <>
struct Describe<project_git::GitOp> {
    using D = project_git::Diff;
    using L = project_git::Log;
    using C = project_git::Commit;
    using B = project_git::NewBranch;
    using A = project_git::AddRemote;
    static constexpr auto enumeration = json::tagged<project_git::GitOp>(
        "GitOp", "op", json::unit<project_git::Status>("status"),
        json::struct_variant<D>("diff", "Diff", json::optional("path", &D::path)),
        json::struct_variant<L>("log", "Log", json::optional("count", &L::count)),
        json::struct_variant<C>("commit", "Commit", json::field("message", &C::message),
                                json::field("paths", &C::paths)),
        json::struct_variant<B>("newBranch", "NewBranch", json::field("name", &B::name)),
        json::unit<project_git::Remote>("remote"), json::unit<project_git::Push>("push"),
        json::unit<project_git::Init>("init"),
        json::struct_variant<A>("addRemote", "AddRemote", json::field("url", &A::url)));
};

template <>
struct Describe<project_git::GitStatus> {
    using T = project_git::GitStatus;
    static constexpr auto record = json::record<T>(
        "GitStatus", json::field("repo", &T::repo), json::optional("branch", &T::branch, json::omit_none),
        json::field("changed", &T::changed, json::omit_empty), json::field("text", &T::text, json::omit_empty),
        json::optional("note", &T::note, json::omit_none), json::optional("remote", &T::remote, json::omit_none),
        json::optional("remoteUrl", &T::remote_url, json::omit_none),
        json::optional("upstream", &T::upstream, json::omit_none),
        json::optional("ahead", &T::ahead, json::omit_none));
};

}  // namespace velmoran::json
