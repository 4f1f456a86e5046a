/*
 * Lists a connector's tools and runs single tool calls under the user's consent settings.
 * connector_call first lets check_call apply the rules and open a session, then registers the
 * request so that it can be stopped, and last races the call against the stop signal. tools_of
 * serves both the listing command and the checks, keeping one tool list per connector and account
 * in the shared Connectors state. Calls to the server go through with_fresh_token, which supplies
 * the token.
 */
#include "connectors/calls.h"

#include <algorithm>
#include <functional>
#include <fmt/format.h>

#include "base/race.h"
#include "connectors/sessions.h"
#include "connectors/storage.h"
#include "mcp/mcp.h"

namespace velmoran::connectors {

namespace {

// A template so that the same exact, case-sensitive match works on a connection's stored tool
// names and on the built-in lists.
template <class List>
bool listed(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The result points into `tools`, so it is good only while that vector lives unchanged; null means
// that no tool has the name.
const mcp::McpTool* tool_in(const std::vector<mcp::McpTool>& tools, std::string_view name) {
    for (const auto& tool : tools)
        if (tool.name == name) return &tool;
    return nullptr;
}

// The call branch of the race: the tool call with a fresh token, renewed once on a refusal.
boost::asio::awaitable<Result<mcp::ToolResult>> call_with_token(TokenContext context, Transport transport,
                                                               std::string id, std::string account,
                                                               mcp::Server session, std::string name,
                                                               json::Value arguments) {
    // Named, as every value with a destructor below: g++ 12 mishandles such temporaries inside a
    // co_await expression.
    std::function<boost::asio::awaitable<mcp::McpResult<mcp::ToolResult>>(std::string)> attempt =
        [session, name, arguments](std::string token) {
            // Only the token is moved. The lambda may run a second time after a refusal, so
            // session, name and arguments are copied for each attempt and must stay intact in the
            // captures.
            return mcp::call_tool(session, std::move(token), name, arguments);
        };
    co_return co_await with_fresh_token<mcp::ToolResult>(context, transport, id, account, attempt);
}

// The consent rules and the session: everything before the registration.
struct Checked {
    Transport transport;
    mcp::Server session;
};

// The first rule that fails decides the answer. A tool must belong to a stored connection, not be
// turned off, be known for the connector, be allowed if it is risky, and be marked read-only if
// the connection is read-only. The session to call with is handed out only after all of them.
boost::asio::awaitable<Result<Checked>> check_call(const TokenContext& context, store::Db& db,
                                                   const std::string& id, const std::string& account,
                                                   const std::string& name) {
    CO_TRY_LET(list, load_connections(db));
    CO_TRY_LET(transport, transport_of(list, id, account));
    const Connection* found = find_connection(list, id, account);
    if (!found) co_return fail(std::string(kNotConnectedText));
    const Connection record = *found;
    if (listed(record.off_tools, name))
        co_return fail("{} is turned off for this connector (Settings → Connectors).", name);
    if (std::holds_alternative<GitHubTransport>(transport)) {
        // GitHub tools are held to the app's own list, so this needs no request to the server. A
        // risky tool must be on that list and also have the connection's `allow_risky`.
        if (!listed(kGitHubTools, name)) co_return fail("{} isn't one of the tools this app uses.", name);
        if (listed(kRiskyTools, name) && !record.allow_risky) co_return fail(std::string(kRiskyText));
    } else {
        // Other connectors have no built-in list, so the tool must be in the one their server
        // gives. A list already kept is good enough here.
        CO_TRY_LET(tools, co_await tools_of(context, transport, id, account, record.read_only, false));
        if (!tool_in(tools, name)) co_return fail("{} has no tool named {}.", display_name(transport), name);
    }
    if (record.read_only) {
        // For connectors other than GitHub this normally comes from the list kept a moment ago;
        // for GitHub it is the first time the list is needed.
        CO_TRY_LET(tools, co_await tools_of(context, transport, id, account, true, false));
        const mcp::McpTool* tool = tool_in(tools, name);
        // Only a tool whose listing marks it read-only passes. One without the mark, or missing
        // from the list, is refused, so a server that says nothing about a tool doesn't get it
        // run.
        if (!tool || tool->read_only != true) co_return fail(std::string(kReadOnlyText));
    }
    // Read-only exactly when the read-only rule ran and passed: the only way here with the flag set.
    CO_TRY_LET(session, session_for(context, transport, id, account, record.read_only));
    co_return Checked{std::move(transport), std::move(session)};
}

}  // namespace

// `skip_cache` skips only the lookup: the fetched list is still stored, so a refresh also serves
// later calls.
boost::asio::awaitable<Result<std::vector<mcp::McpTool>>> tools_of(TokenContext context, Transport transport,
                                                                  std::string id, std::string account,
                                                                  bool read_only, bool skip_cache) {
    const std::string key = session_key(id, account);
    Connectors& connectors = *context.connectors;
    if (!skip_cache) {
        // The list is copied out inside `with`, because another call may replace the entry as soon
        // as `with` returns.
        auto cached = connectors.tool_lists.with([&](auto& lists) -> std::optional<std::vector<mcp::McpTool>> {
            if (auto found = lists.find(key); found != lists.end()) return found->second;
            return std::nullopt;
        });
        if (cached) co_return std::move(*cached);
    }
    CO_TRY_LET(session, session_for(context, transport, id, account, read_only));
    std::function<boost::asio::awaitable<mcp::McpResult<std::vector<mcp::McpTool>>>(std::string)> listing =
        [session](std::string token) { return connect_session_task(session, std::move(token)); };
    CO_TRY_LET(tools, co_await with_fresh_token<std::vector<mcp::McpTool>>(context, transport, id, account, listing));
    // Reached only after a successful fetch, so a failed refresh leaves the earlier list in place.
    // When two calls fetch at once, the later one to finish wins.
    connectors.tool_lists.with([&](auto& lists) { lists.insert_or_assign(key, tools); });
    co_return std::move(tools);
}

boost::asio::awaitable<Result<std::vector<mcp::McpTool>>> connector_tools(TokenContext context, store::Db& db,
                                                                         std::string id, std::string account,
                                                                         bool refresh) {
    CO_TRY_LET(list, load_connections(db));
    CO_TRY_LET(transport, transport_of(list, id, account));
    const Connection* record = find_connection(list, id, account);
    // With no stored connection the tools are listed as for one that isn't read-only, provided
    // transport_of could still name a transport.
    const bool read_only = record && record->read_only;
    co_return co_await tools_of(std::move(context), std::move(transport), std::move(id), std::move(account),
                                read_only, refresh);
}

boost::asio::awaitable<Result<mcp::ToolResult>> connector_call(TokenContext context, store::Db& db,
                                                              CancelRegistry& cancels, std::string request_id,
                                                              std::string id, std::string account,
                                                              std::string name, json::Value arguments) {
    CO_TRY_LET(checked, co_await check_call(context, db, id, account, name));
    // Registered only after the checks, so a refused call never takes up a request id and has
    // nothing to finish.
    auto registered = cancels.register_request(request_id);
    if (!registered) co_return fail(std::move(registered.error().message));
    // Finished on every way out, an abandoned task's included.
    struct Finish {
        CancelRegistry& cancels;
        CancelRegistry::Registration registration;
        ~Finish() { cancels.finish(registration); }
    } held{cancels, std::move(*registered)};
    const CancelRegistry::Registration& registration = held.registration;
    // Starts as the stopped answer and is replaced only when the call itself finishes first, so a
    // stop before the start and a stop during the call read the same.
    Result<mcp::ToolResult> outcome = fail(std::string(kStoppedText));
    // The signal may already be set when registration returns; the tool call is then never
    // started.
    if (!registration.signal.should_stop()) {
        auto call = call_with_token(context, checked.transport, id, account, checked.session, std::move(name),
                                    std::move(arguments));
        auto stop = registration.signal.wait();
        auto raced = co_await race(std::move(call), std::move(stop));
        // Index 0 is the call because it is passed to `race` first, so swapping the two arguments
        // would break this test. The call's own error counts as finishing too and is returned as
        // the outcome.
        if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
    }
    co_return outcome;
}

}  // namespace velmoran::connectors
