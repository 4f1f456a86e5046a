/*
 * Builds the MCP client for a connection and keeps it in `Connectors::sessions` for later callers.
 * `session_for` looks in that map first and, on a miss, lets `build_client` choose by the
 * transport: `http_client` for a web address, `local_client` for a program, `github_transport` for
 * either, depending on whether a host is set. Building runs outside the map's lock, so two callers
 * may build at once and the map settles which client both use. `shutdown` empties the probe slot
 * and the map before it ends the local programs.
 */
#include "connectors/sessions.h"

#include <cctype>

#include "account/account.h"
#include "connectors/storage.h"
#include "http/parse.h"
#include "url/url.h"

namespace velmoran::custom_connectors {

namespace {

// Refuses DEL and the control characters other than tab: a line feed would let a value begin a
// header line of its own. Bytes from 0x80 up pass because the loop variable is unsigned; as
// negative chars they would fall below 0x20.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// The inner cast is needed because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// (scheme, host, port) of an address; none when it does not parse or has no such origin.
std::optional<url::Origin> origin_of(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed) return std::nullopt;
    url::Origin origin = parsed->origin();
    if (origin.opaque) return std::nullopt;
    return origin;
}

}  // namespace

Result<std::shared_ptr<mcp::HttpServer>> http_client(std::string address,
                                                     std::vector<std::pair<std::string, std::string>> headers,
                                                     const connectors::TestNetwork& network) {
    std::vector<http::Header> checked;
    for (auto& [name, value] : headers) {
        if (!http::detail::is_token(name)) return fail("Invalid header name: " + name);
        if (!valid_header_value(value)) return fail("Invalid value for header " + lower(name));
        // Moved only after both checks, because the refusals above still quote the name.
        checked.push_back({std::move(name), std::move(value)});
    }
    http::ClientOptions options = mcp::http_client_options();
    options.user_agent = std::string(account::kUserAgent);
    options.extra_ca_pem = network.extra_ca_pem;
    auto client = http::Client::create(std::move(options));
    if (!client) return fail("Could not prepare the connection: " + client.error().message);
    // `address` is copied, not moved, since the redirect rule below still reads it.
    auto server = std::make_shared<mcp::HttpServer>(address, std::move(checked), std::move(*client));
    server->pins = network.pins;
    server->redirects = [first = origin_of(address)] {
        http::RedirectPolicy policy;
        // The follower fails past max_hops; the count kept here hands the redirect after the last one
        // allowed back as the answer, for the MCP client's status table.
        policy.max_hops = kMcpRedirects + 1;
        // Each new policy starts its own count, and copies of the `allow` closure share it through
        // the pointer. With kMcpRedirects at 4, four redirects bring the count to 4 and the fifth
        // is refused here, before max_hops, 5, is exceeded.
        auto followed = std::make_shared<int>(0);
        policy.allow = [first, followed](std::string_view, std::string_view to) {
            // Without a usable first origin there is nothing to compare with, so no redirect is
            // followed.
            if (*followed >= kMcpRedirects || !first) return false;
            auto next = origin_of(to);
            if (!next || !next->same_as(*first)) return false;
            ++*followed;
            return true;
        };
        return policy;
    };
    return server;
}

}  // namespace velmoran::custom_connectors

namespace velmoran::connectors {

std::string mcp_failure_text(const mcp::McpError& error) {
    if (error.kind == mcp::McpError::Kind::SignInNeeded) return std::string(kAccessRefusedText);
    return error.text;
}

Launch docker_launch(const GitHubSettings& github, std::string_view host, std::string token) {
    Launch launch;
    launch.command = "docker";
    // `-e NAME` without a value makes docker copy the variable from its own environment, so each
    // name here needs its entry in `launch.env` below. `-i` keeps the container's standard input
    // open for the MCP exchange.
    launch.args = {"run",         "-i", "--rm",           "-e", "GITHUB_PERSONAL_ACCESS_TOKEN", "-e",
                   "GITHUB_HOST", "-e", "GITHUB_TOOLSETS", github.image};
    launch.env["GITHUB_PERSONAL_ACCESS_TOKEN"] = std::move(token);
    launch.env["GITHUB_HOST"] = "https://" + std::string(host);
    launch.env["GITHUB_TOOLSETS"] = github.toolsets;
    return launch;
}

mcp::Server local_client(const TokenContext& context, Launch launch) {
    mcp_stdio::Context local;
    local.runtime = context.runtime;
    local.search_path = context.connectors->search_path();
    local.limits = context.connectors->local_limits();
    return mcp::Server{mcp_stdio::StdioServer::create(std::move(launch.command), std::move(launch.args),
                                                      std::move(launch.env), std::move(local))};
}

Result<mcp::Server> github_transport(const TokenContext& context, const GitHubTransport& github,
                                     std::string_view id, std::string_view account, bool read_only) {
    const GitHubSettings& settings = context.connectors->github();
    if (!github.host) {
        std::vector<std::pair<std::string, std::string>> headers{{std::string(kToolsetsHeader), settings.toolsets}};
        if (read_only) headers.emplace_back(std::string(kReadOnlyHeader), "true");
        auto server = TRY(custom_connectors::http_client(settings.mcp_endpoint, std::move(headers),
                                                         context.connectors->network()));
        return mcp::Server{std::move(server)};
    }
    // The container gets its token through its environment at start, so the token must be read now
    // and a missing entry ends the build. The remote endpoint above needs none at this point.
    auto tokens = TRY(read_tokens(context.service, id, account));
    if (!tokens) return fail(reconnect_text(kGitHubName));
    return local_client(context, docker_launch(settings, *github.host, std::move(tokens->access)));
}

namespace {

Result<mcp::Server> build_client(const TokenContext& context, const Transport& transport, std::string_view id,
                                 std::string_view account, bool read_only) {
    if (const auto* github = std::get_if<GitHubTransport>(&transport))
        return github_transport(context, *github, id, account, read_only);
    if (const auto* remote = std::get_if<HttpTransport>(&transport)) {
        auto server = TRY(custom_connectors::http_client(remote->url, {}, context.connectors->network()));
        return mcp::Server{std::move(server)};
    }
    const auto& local = std::get<LocalTransport>(transport);
    auto tokens = TRY(read_tokens(context.service, id, account));
    Launch launch{local.command, local.args, {}};
    // A missing entry is no error here, unlike for the docker launch: the program then starts
    // without added variables.
    if (tokens && tokens->env) launch.env = std::move(*tokens->env);
    return local_client(context, std::move(launch));
}

}  // namespace

// `read_only` counts only when a client is built. A cached one is returned whatever the argument
// says, so a changed choice needs forget_session first.
Result<mcp::Server> session_for(const TokenContext& context, const Transport& transport, std::string_view id,
                                std::string_view account, bool read_only) {
    const std::string key = session_key(id, account);
    Connectors& connectors = *context.connectors;
    auto cached = connectors.sessions.with([&](auto& sessions) -> std::optional<mcp::Server> {
        if (auto found = sessions.find(key); found != sessions.end()) return found->second;
        return std::nullopt;
    });
    if (cached) return std::move(*cached);
    auto built = TRY(build_client(context, transport, id, account, read_only));
    // A client that lost the race goes after the lock is released (it never started anything).
    return connectors.sessions.with([&](auto& sessions) {
        // try_emplace leaves an existing entry alone, so both callers of a race return the client
        // filed first.
        return sessions.try_emplace(key, built).first->second;
    });
}

boost::asio::awaitable<mcp::McpResult<std::vector<mcp::McpTool>>> connect_session_task(mcp::Server session,
                                                                                      std::string token) {
    co_return co_await mcp::connect_and_list_tools(std::move(session), std::move(token));
}

void shutdown(Connectors& connectors) {
    std::vector<mcp::Server> clients;
    if (auto probe = connectors.local_probe.exchange(std::nullopt))
        clients.push_back(mcp::Server{std::move(probe->client)});
    auto sessions = connectors.sessions.exchange({});
    for (auto& [key, client] : sessions)
        clients.push_back(std::move(client));
    sessions.clear();
    // Ended explicitly, since a call in progress may hold another reference and dropping ours
    // would then leave the program running.
    for (auto& client : clients)
        if (auto* local = std::get_if<std::shared_ptr<mcp_stdio::StdioServer>>(&client.transport))
            if (*local) (*local)->shutdown();
}

}  // namespace velmoran::connectors
