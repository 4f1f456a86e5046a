/*
 * Carries out the connector commands by handing each to the connector domain code, with the
 * arguments in the shape that code wants. Commands that only change stored records or waiting work
 * take the database or the Connectors state directly; the ones that connect, list or call tools,
 * probe or add first build a TokenContext from the app. The two browser sign-ins differ from the
 * rest: their outcome comes after the command has answered, so they set up a shared host object
 * whose callbacks emit events. Probing and adding are separate commands, and only the add answers
 * with a Connection.
 */
#include "commands/connectors.h"

#include "commands/account_pages.h"
#include "connectors/calls.h"
#include "connectors/custom_probe.h"
#include "connectors/custom_sign_in.h"
#include "connectors/github_connect.h"
#include "connectors/github_sign_in.h"
#include "connectors/local.h"
#include "connectors/sessions.h"
#include "connectors/settings.h"
#include "connectors/storage.h"

namespace velmoran::commands::connectors {

namespace domain = velmoran::connectors;

Result<json::RawText> connectors_list(store::Db& db) {
    // TRY returns a failed load as this command's error, so only JSON that was loaded gets
    // wrapped. The text goes out as it is and is not parsed into Connection values here.
    return json::RawText{TRY(domain::load_connections_json(db))};
}

Result<Connection> connector_rename(store::Db& db, std::string id, std::string account, std::string name) {
    return domain::rename(db, id, account, name);
}

Result<Connection> connector_allow_risky(store::Db& db, std::string id, std::string account, bool allow) {
    return domain::allow_risky(db, id, account, allow);
}

Result<Connection> connector_set_read_only(store::Db& db, Connectors& connectors, std::string id,
                                           std::string account, bool read_only) {
    // The only one of the record edits that also needs the live Connectors state; the other three
    // work from the database alone.
    return domain::set_read_only(db, connectors, id, account, read_only);
}

Result<Connection> connector_set_tools_off(store::Db& db, std::string id, std::string account,
                                           std::vector<std::string> off) {
    return domain::set_tools_off(db, id, account, std::move(off));
}

void connector_cancel_connect(Connectors& connectors) {
    // Cancelling means emptying the slot for the pending sign-in. The same call serves when
    // nothing is waiting, so the caller need not check first.
    domain::set_pending_sign_in(connectors, std::nullopt);
}

namespace {

// What the connector operations need of the app; the app outlives every command.
domain::TokenContext token_context(framework::App& app) {
    domain::TokenContext context;
    // Connectors must be registered as app state before a command gets here, because the lines
    // below read the network settings through this pointer.
    context.connectors = app.state<Connectors>();
    context.runtime = &app.runtime();
    context.service = app.paths().app_id;
    context.website = account::website(app);
    // The sign-in takes its pins and extra CA from the connectors' own network settings. They are
    // read again for each command, as the context is never cached.
    context.sign_in.pins = context.connectors->network().pins;
    context.sign_in.extra_ca_pem = context.connectors->network().extra_ca_pem;
    return context;
}

store::Db& db_of(framework::App& app) {
    // Gives the app's one registered store, not a copy, and counts on it being registered already.
    return *app.state<store::Db>();
}

}  // namespace

boost::asio::awaitable<Result<std::vector<mcp::McpTool>>> connector_tools(framework::App& app, std::string id,
                                                                          std::string account, bool refresh) {
    // The context is a local of the coroutine, so it sits in the frame and stays alive until the
    // awaited work has finished. The other awaiting commands keep theirs the same way.
    domain::TokenContext context = token_context(app);
    co_return co_await domain::connector_tools(context, db_of(app), std::move(id), std::move(account),
                                               refresh);
}

boost::asio::awaitable<Result<mcp::ToolResult>> connector_call(framework::App& app, std::string request_id,
                                                               std::string id, std::string account,
                                                               std::string name, json::Value arguments) {
    domain::TokenContext context = token_context(app);
    // The request_id is what ties this call to connector_call_cancel: both work on the app's
    // CancelRegistry, and the caller must use the same id in both to stop this call.
    co_return co_await domain::connector_call(context, db_of(app), *app.state<CancelRegistry>(),
                                              std::move(request_id), std::move(id), std::move(account),
                                              std::move(name), std::move(arguments));
}

boost::asio::awaitable<Result<void>> connector_connect(framework::App& app, std::string id) {
    // The host is shared because the sign-in goes on after this command has answered. A plain
    // local would end with the coroutine frame while the callbacks are still needed.
    auto host = std::make_shared<domain::GitHubSignInHost>();
    host->context = token_context(app);
    host->db = &db_of(app);
    // The callbacks copy this pointer, so they depend on the app, which outlives every command,
    // and not on the frame of this coroutine.
    framework::App* target = &app;
    // The result of emit is dropped on purpose: by then the command may have answered, so there is
    // no caller left to give an error to.
    host->connected = [target](const Connection& record) {
        (void)target->emit("connector-connected", record);
    };
    host->connect_error = [target](const std::string& message) {
        // Both browser sign-ins report failure under the same event name, so the id in the payload
        // is what tells a listener which one failed: kGitHubId here, "custom" in
        // connector_sign_in.
        const json::Value payload(json::Object{{"error", message}, {"id", std::string(domain::kGitHubId)}});
        (void)target->emit("connector-connect-error", payload);
    };
    host->open_url = [target](const std::string& address) { return target->plugins().open_url(address); };
    co_return co_await domain::connect_github(std::move(host), std::move(id));
}

boost::asio::awaitable<Result<Connection>> connector_connect_token(framework::App& app, std::string token,
                                                                   std::optional<std::string> host) {
    domain::TokenContext context = token_context(app);
    // Unlike the browser route, this answers with the finished Connection itself and sets up no
    // events.
    co_return co_await domain::connect_token(context, db_of(app), std::move(token), std::move(host));
}

boost::asio::awaitable<Result<std::vector<std::string>>> connector_names(framework::App& app, std::string id,
                                                                         std::string account) {
    domain::TokenContext context = token_context(app);
    co_return co_await domain::repo_names(context, db_of(app), std::move(id), std::move(account));
}

boost::asio::awaitable<Result<void>> connector_disconnect(framework::App& app, std::string id,
                                                          std::string account) {
    domain::TokenContext context = token_context(app);
    co_return co_await domain::disconnect(context, db_of(app), std::move(id), std::move(account));
}

void connector_call_cancel(CancelRegistry& cancels, std::string request_id) {
    // Nothing is reported back, so the caller can't learn from this command whether a call with
    // that id was still running.
    cancels.cancel(request_id);
}

boost::asio::awaitable<Result<json::RawText>> connector_probe_local(framework::App& app, std::string command,
                                                                    std::vector<std::string> args,
                                                                    std::map<std::string, std::string> env,
                                                                    std::optional<std::string> replace) {
    domain::TokenContext context = token_context(app);
    // On failure CO_TRY_LET ends the coroutine with the error, so the line below sees only a real
    // answer.
    CO_TRY_LET(answer, co_await local_connectors::probe_local(context, std::move(command), std::move(args),
                                                              std::move(env), std::move(replace)));
    co_return json::RawText{domain::to_json(answer)};
}

Result<Connection> connector_add_local(framework::App& app, std::string name, std::string command,
                                       std::vector<std::string> args, std::map<std::string, std::string> env,
                                       std::optional<std::string> replace) {
    // A temporary context is enough here: add_local gives its Result directly, with no suspension,
    // and the temporary lives until the whole expression is done.
    return local_connectors::add_local(token_context(app), db_of(app), name, command, std::move(args),
                                       std::move(env), replace);
}

boost::asio::awaitable<Result<json::RawText>> connector_probe(framework::App& app, std::string url,
                                                              std::optional<std::string> token) {
    domain::TokenContext context = token_context(app);
    CO_TRY_LET(answer, co_await custom_connectors::probe_custom(context, std::move(url), std::move(token)));
    co_return json::RawText{domain::to_json(answer)};
}

Result<Connection> connector_add_custom(framework::App& app, std::string name, std::string url,
                                        std::optional<std::string> replace) {
    return custom_connectors::add_custom(token_context(app), db_of(app), name, url, replace);
}

boost::asio::awaitable<Result<void>> connector_sign_in(framework::App& app, std::string url,
                                                       std::optional<std::string> client_id,
                                                       std::optional<std::string> client_secret) {
    // This host gets no database, unlike the GitHub one: the sign-in ends in a ProbeAnswer, and
    // storing the connection is left to connector_add_custom.
    auto host = std::make_shared<custom_connectors::CustomSignInHost>();
    host->context = token_context(app);
    framework::App* target = &app;
    // The event carries the same JSON form that connector_probe answers with, so a listener can
    // read both alike.
    host->signed_in = [target](const domain::ProbeAnswer& answer) {
        (void)target->emit("connector-signed-in", json::RawText{domain::to_json(answer)});
    };
    host->connect_error = [target](const std::string& message) {
        const json::Value payload(json::Object{{"error", message}, {"id", std::string("custom")}});
        (void)target->emit("connector-connect-error", payload);
    };
    host->open_url = [target](const std::string& address) { return target->plugins().open_url(address); };
    co_return co_await custom_connectors::sign_in(std::move(host), std::move(url), std::move(client_id),
                                                  std::move(client_secret));
}

void connector_cancel_local(Connectors& connectors) {
    local_connectors::cancel_local(connectors);
}

void stop_connectors(framework::App& app) {
    // The pointer is null when the app has no Connectors state, for example on an exit before it
    // was registered; then there is nothing to shut down.
    if (auto* connectors = app.state<Connectors>()) domain::shutdown(*connectors);
}

}  // namespace velmoran::commands::connectors
