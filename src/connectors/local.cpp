/*
 * Adds programs on this computer as connectors in two steps that meet in the local_probe slot.
 * probe_local starts the program, lists its tools and leaves the running client there; add_local
 * builds the launch again from its own arguments, goes on only if it equals the probed one, saves
 * the secrets and then the record, and files that client as the session. Both build the launch
 * with check_this_computer, so the comparison sees trimmed commands and filled-in values on both
 * sides. cancel_local empties the slot instead.
 */
#include "connectors/local.h"

#include "base/white_space.h"
#include "connectors/custom.h"
#include "connectors/github.h"
#include "connectors/storage.h"
#include "mcp/mcp.h"
#include "proc/program_checks.h"

namespace velmoran::local_connectors {

using connectors::Launch;

Result<Launch> check_this_computer(std::string_view service, std::string_view command,
                                   std::vector<std::string> args, std::map<std::string, std::string> env,
                                   const std::optional<std::string>& replace) {
    if (replace) {
        auto saved = TRY(connectors::read_tokens(service, *replace, kThisComputer));
        if (saved && saved->env) {
            for (auto& [key, value] : env) {
                // With KEY=abc saved, an incoming empty KEY becomes abc, while an empty NEW that
                // was not saved stays empty. A saved name missing from the input is not added
                // back, so leaving it out removes it.
                if (!value.empty()) continue;
                if (auto found = saved->env->find(key); found != saved->env->end()) value = found->second;
            }
        }
    }
    Launch launch{std::string(white_space::trim(command)), std::move(args), std::move(env)};
    // Checked after the filling and trimming, so the check sees the values the program would be
    // started with.
    TRY(projects::check_launch_command(launch.command, launch.args, launch.env));
    return launch;
}

boost::asio::awaitable<Result<connectors::ProbeAnswer>> probe_local(connectors::TokenContext context,
                                                                   std::string command,
                                                                   std::vector<std::string> args,
                                                                   std::map<std::string, std::string> env,
                                                                   std::optional<std::string> replace) {
    CO_TRY_LET(launch, check_this_computer(context.service, command, std::move(args), std::move(env), replace));
    mcp::Server client = connectors::local_client(context, launch);
    std::string no_token;
    auto listed = co_await mcp::connect_and_list_tools(client, no_token);
    if (!listed) co_return fail(connectors::mcp_failure_text(listed.error()));
    // Copies the command and the tools, so it has to come before the moves into the probe.
    connectors::ProbeAnswer answer{launch.command, connectors::Needs::Ready, *listed};
    // The probe shares ownership of the running server, which therefore outlives the local client
    // when this coroutine ends.
    connectors::LocalProbe probe{std::move(launch.command), std::move(launch.args), std::move(launch.env),
                                 std::get<std::shared_ptr<mcp_stdio::StdioServer>>(client.transport),
                                 std::move(*listed)};
    // The probe this one replaces goes here, outside the slot's lock: its program ends unless held.
    auto previous = context.connectors->local_probe.exchange(std::move(probe));
    co_return answer;
}

Result<connectors::Connection> add_local(const connectors::TokenContext& context, store::Db& db,
                                         std::string_view name, std::string_view command,
                                         std::vector<std::string> args, std::map<std::string, std::string> env,
                                         const std::optional<std::string>& replace) {
    const std::string checked_name = TRY(custom_connectors::check_name(name));
    Launch launch = TRY(check_this_computer(context.service, command, std::move(args), std::move(env), replace));
    connectors::Connectors& connectors = *context.connectors;

    struct Taken {
        std::shared_ptr<mcp_stdio::StdioServer> client;
        std::vector<mcp::McpTool> tools;
    };
    auto taken = connectors.local_probe.with([&](auto& slot) -> std::optional<Taken> {
        // Any difference, even one environment value, calls for a new probe. The match is copied
        // out and the slot left filled, so a failure further down can be tried again without
        // another probe.
        if (!slot || slot->command != launch.command || slot->args != launch.args || slot->env != launch.env)
            return std::nullopt;
        return Taken{slot->client, slot->tools};
    });
    if (!taken) return fail(std::string(kProbeAgainText));

    auto list = TRY(connectors::load_connections(db));
    std::string id;
    if (replace) {
        // The id to replace must belong to a connector that has a command; another kind of
        // connector is not overwritten.
        auto same = std::find_if(list.begin(), list.end(), [&](const connectors::Connection& c) {
            return c.id == *replace && c.command.has_value();
        });
        if (same == list.end()) return fail(std::string(connectors::kNotConnectedText));
        id = *replace;
    } else {
        id = connectors::new_id();
    }

    connectors::Tokens tokens;
    tokens.env = launch.env;
    // Secrets first: if this fails, the stored list has not been changed.
    TRY(connectors::save_tokens(context.service, id, kThisComputer, tokens));

    connectors::Connection record;
    record.id = id;
    record.account = std::string(kThisComputer);
    record.connected_at = static_cast<std::int64_t>(connectors::now_secs(context.runtime->clock()));
    record.name = checked_name;
    record.command = launch.command;
    record.args = launch.args;
    for (const auto& entry : launch.env)
        record.env_names.push_back(entry.first);
    connectors::keep_choices(list, record);
    TRY(connectors::save_connections(db, std::move(list)));

    // Only now the probe leaves its slot, and the program it started becomes the connection's session.
    const std::string key = connectors::session_key(id, kThisComputer);
    // The slot's share of the program goes, but taken holds another, so the program keeps running.
    auto emptied = connectors.local_probe.exchange(std::nullopt);
    connectors.tool_lists.with([&](auto& lists) { lists.insert_or_assign(key, std::move(taken->tools)); });
    // Declared outside the lambda so that a replaced session is destroyed after the sessions' lock
    // is released, not under it.
    std::optional<mcp::Server> replaced;
    connectors.sessions.with([&](auto& sessions) {
        mcp::Server session{std::move(taken->client)};
        if (auto found = sessions.find(key); found != sessions.end())
            replaced = std::exchange(found->second, std::move(session));
        else
            sessions.emplace(key, std::move(session));
    });
    return record;
}

void cancel_local(connectors::Connectors& connectors) {
    // Held in a local, so the probe is let go at the end of the function, outside the slot's lock.
    // An empty slot is fine.
    auto probe = connectors.local_probe.exchange(std::nullopt);
}

}  // namespace velmoran::local_connectors
