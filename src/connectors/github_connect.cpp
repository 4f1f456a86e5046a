/*
 * Connects a GitHub account by pasted token, lists its repositories, and disconnects any
 * connector. The token and the connection record live in separate stores, so the order of the
 * writes matters: connecting saves the token before the record, and disconnecting removes the
 * token before the record. Both forget the connector's session only once the two stores have
 * changed. Listing picks the API origin from the connection's host and runs through
 * with_fresh_token, which supplies the token.
 */
#include "connectors/github_connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/white_space.h"
#include "connectors/account_tokens.h"
#include "connectors/custom.h"
#include "connectors/state.h"
#include "connectors/storage.h"
#include "json/record.h"
#include "web/failure_text.h"

namespace velmoran::connectors {

namespace {

constexpr std::string_view kGitHubUnreachable = "Couldn't reach GitHub";

// One element of GitHub's repository list; every other key is ignored.
struct Repo {
    std::string full_name;
};

// The range starts at "!", so a space inside the text fails the test along with control characters
// and non-ASCII bytes. Empty text passes, so clean_token tests for that itself.
bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

std::string enterprise_host_text(const GitHubSettings& github) {
    return fmt::format("Give the Enterprise host, like {} or {}.", github.example_host,
                       github.example_cloud_host);
}

tl::unexpected<mcp::McpError> list_failure(std::string text) {
    return mcp::mcp_fail(std::move(text));
}

}  // namespace

}  // namespace velmoran::connectors

// A specialisation can't be written inside velmoran::connectors, so that namespace is closed here
// and reopened below. It has to come before list_github_repos, which reads Repo from JSON.
template <>
struct velmoran::json::Describe<velmoran::connectors::Repo> {
    using T = velmoran::connectors::Repo;
    static constexpr auto record = json::record<T>("Repo", json::field("full_name", &T::full_name));
};

namespace velmoran::connectors {

Result<std::string> clean_token(std::string_view pasted) {
    const std::string_view token = custom_connectors::without_bearer(pasted);
    // The limits apply to what is left after without_bearer. A token that passes has no line break
    // or space, so it can go into an Authorization header as it is.
    if (token.empty() || token.size() > kMaxTokenBytes || !printable_ascii(token))
        return fail(std::string(kPasteTokenText));
    return std::string(token);
}

Result<std::optional<std::string>> enterprise_host(const GitHubSettings& github,
                                                   const std::optional<std::string>& host) {
    // No host and a blank one both mean the public GitHub, which is stored as no label.
    if (!host || white_space::trim(*host).empty()) return std::optional<std::string>();
    auto address = custom_connectors::check_address(*host);
    // Requiring a dot in the host name refuses single words such as "localhost".
    if (!address || address->scheme() != "https" || !address->has_host() ||
        address->hostname().find('.') == std::string_view::npos)
        return fail(enterprise_host_text(github));
    std::string label = custom_connectors::server_label(*address);
    // Typing the public host by hand gives the same result as leaving the field empty, so one
    // account doesn't end up under two names.
    if (label == github.host) return std::optional<std::string>();
    return std::optional<std::string>(std::move(label));
}

std::string api_origin(const GitHubSettings& github, const std::optional<std::string>& host) {
    if (!host) return github.api_origin;
    // The added dot makes the match a true subdomain. With a cloud domain of d.test, acme.d.test
    // is reached at api.acme.d.test, while xd.test counts as a self-hosted server and is reached
    // at xd.test/api/v3.
    if (host->ends_with("." + github.enterprise_cloud_domain)) return "https://api." + *host;
    return "https://" + *host + "/api/v3";
}

boost::asio::awaitable<Result<Connection>> connect_token(TokenContext context, store::Db& db,
                                                         std::string token, std::optional<std::string> host) {
    const GitHubSettings& github = context.connectors->github();
    CO_TRY_LET(cleaned, clean_token(token));
    CO_TRY_LET(label, enterprise_host(github, host));
    std::string origin = api_origin(github, label);
    // The token is tried against GitHub before anything is stored, so a refused one leaves no
    // trace, and the answer supplies the login the account is named after.
    auto user = co_await fetch_github_user(context.website, std::move(origin), cleaned);
    if (!user) {
        if (user.error().status == 401) co_return fail(std::string(kTokenRefusedText));
        co_return fail(std::move(user.error().message));
    }
    const std::string account = label ? fmt::format("{}@{}", user->login, *label) : user->login;

    Tokens tokens;
    tokens.access = std::move(cleaned);
    // Saved before the record, so that no record is written for a token that couldn't be kept.
    if (auto saved = save_tokens(context.service, kGitHubId, account, tokens); !saved)
        co_return fail(std::move(saved.error()));

    Connection record;
    record.id = std::string(kGitHubId);
    record.account = account;
    record.account_name = std::move(user->name);
    record.connected_at = static_cast<std::int64_t>(now_secs(context.runtime->clock()));
    record.by_token = true;
    record.host = label;
    // Only an Enterprise account needs this, because its account text also carries the host. The
    // login can be moved out here since `account` was built from it earlier.
    if (label) record.login = std::move(user->login);
    auto stored = change_connections(db, [&](std::vector<Connection>& list) -> Result<void> {
        keep_choices(list, record);
        return {};
    });
    if (!stored) co_return fail(std::move(stored.error()));
    forget_session(*context.connectors, kGitHubId, account);
    co_return record;
}

// Collects the names page by page, up to kMaxRepoPages; reaching that limit returns what was
// gathered, without an error. A failure on a later page discards the names from the pages before
// it.
boost::asio::awaitable<mcp::McpResult<std::vector<std::string>>> list_github_repos(account::Website site,
                                                                                   std::string origin,
                                                                                   std::string token) {
    auto client = account::http_client(site);
    if (!client) co_return list_failure(std::move(client.error().message));
    std::vector<std::string> names;
    for (int page = 1; page <= kMaxRepoPages; ++page) {
        http::Request request;
        request.url =
            fmt::format("{}/user/repos?per_page={}&sort=pushed&page={}", origin, kRepoPageSize, page);
        request.headers.push_back({"Authorization", "Bearer " + token, true});
        request.headers.push_back({"Accept", "application/vnd.github+json"});
        request.headers.push_back({"X-GitHub-Api-Version", "2022-11-28"});
        request.pins = site.pins;
        http::RedirectPolicy policy;  // named: g++ 12 destroys a braced temporary in a co_await twice
        auto answer =
            co_await (*client)->fetch(std::move(request), std::move(policy), std::nullopt, kMaxRepoPageBytes);
        // An answer that is too large goes on to the status checks, so a 401 with an oversized
        // body still asks for a new sign-in.
        if (!answer && !answer.error().too_large)
            co_return list_failure(web::network_error_text(kGitHubUnreachable, answer.error()));
        // An error without a status counts as 0, which the range test below treats as a failure.
        const int status = answer ? answer->head.status : answer.error().status.value_or(0);
        if (status == 401) co_return tl::unexpected<mcp::McpError>(mcp::McpError::sign_in_needed());
        if (status < 200 || status > 299)
            co_return list_failure(fmt::format("GitHub didn't list the repositories (HTTP {}).", status));
        // Reached without an answer only when a successful status came with a body over the size
        // limit.
        if (!answer) co_return list_failure(std::string(kUnreadableListText));
        auto repos = json::from_text<std::vector<Repo>>(answer->body);
        if (!repos) co_return list_failure(std::string(kUnreadableListText));
        for (Repo& repo : *repos)
            names.push_back(std::move(repo.full_name));
        // A page that isn't full is the last one. If the total is an exact multiple of the page
        // size, one more request returns an empty list and ends the loop here.
        if (repos->size() < static_cast<std::size_t>(kRepoPageSize)) break;
    }
    co_return names;
}

boost::asio::awaitable<Result<std::vector<std::string>>> repo_names(TokenContext context, store::Db& db,
                                                                    std::string id, std::string account) {
    // Other connectors have no repositories to offer, so they get an empty list, not an error, and
    // the database isn't read.
    if (id != kGitHubId) co_return std::vector<std::string>();
    CO_TRY_LET(list, load_connections(db));
    CO_TRY_LET(transport, transport_of(list, id, account));
    const auto* github = std::get_if<GitHubTransport>(&transport);
    // If the record is gone, transport_of still gives a GitHub transport without a host, so the
    // public API origin is used.
    std::string origin = api_origin(context.connectors->github(), github ? github->host : std::nullopt);
    // The token is a parameter and not a capture, so the same listing can run with whichever token
    // with_fresh_token passes in. Site and origin are captured by value and copied again into each
    // call.
    std::function<boost::asio::awaitable<mcp::McpResult<std::vector<std::string>>>(std::string)> listing =
        [site = context.website, origin](std::string token) {
            return list_github_repos(site, origin, std::move(token));
        };
    co_return co_await with_fresh_token<std::vector<std::string>>(context, transport, id, account, listing);
}

boost::asio::awaitable<Result<void>> disconnect(TokenContext context, store::Db& db, std::string id,
                                                std::string account) {
    CO_TRY_LET(list, load_connections(db));
    const Connection* record = find_connection(list, id, account);
    // Without a record this is false, so a GitHub token still in storage is treated as one from a
    // browser sign-in.
    const bool by_token = record && record->by_token;
    if (id == kGitHubId && !by_token) {
        // Only a browser sign-in has a token the account website issued, and so one it can revoke.
        auto stored = read_tokens(context.service, id, account);
        // A failed read only skips the revoke; the removal below goes ahead either way. The revoke
        // has to come first, as it sends the stored access token.
        if (stored && *stored) {
            json::Object body;
            body.set("accessToken", json::Value((*stored)->access));
            body.set("grant", json::Value("revoke"));
            json::Value request(std::move(body));
            auto revoked = co_await account_token_request(context.website, id, std::move(request));
            (void)revoked;  // a failed revoke must not keep the user from disconnecting
        }
    }
    // If the token can't be removed, the record is left in place, so the connection stays listed
    // and disconnecting can be tried again.
    if (auto removed = remove_tokens(context.service, id, account); !removed)
        co_return fail(std::move(removed.error()));
    auto changed = change_connections(db, [&](std::vector<Connection>& records) -> Result<void> {
        // Erases every record with this id and account, duplicates included; finding none is not
        // an error.
        std::erase_if(records, [&](const Connection& c) { return c.id == id && c.account == account; });
        return {};
    });
    if (!changed) co_return fail(std::move(changed.error()));
    forget_session(*context.connectors, id, account);
    co_return Result<void>{};
}

}  // namespace velmoran::connectors
