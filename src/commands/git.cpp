/*
 * Runs one git operation in a project known by its id. The project's folder is first looked up in
 * the database on the blocking pool, and only then is the operation handed to the project git
 * code. With it goes a context holding two callbacks, one that lists the stored connections and
 * one that fetches a connection's tokens. They reach back into the database and connector state,
 * which must therefore outlive the awaited operation.
 */
#include "commands/git.h"

#include <utility>
#include <vector>

#include "account/account.h"
#include "connectors/refresh.h"
#include "connectors/storage.h"
#include "projects/registry.h"

namespace velmoran::commands::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The retry's two calls into connector management: the stored connections, and a connection's current
// access token (renewed first when due).
project_git::ConnectorAccess connector_access(framework::App& app, store::Db& db,
                                              velmoran::connectors::Connectors& connectors) {
    project_git::ConnectorAccess access;
    // Holds the address of the caller's Db, not a copy. A failed load passes its error on, and no
    // stored connections gives an empty list, not an error.
    access.load_connections = [db = &db]() -> Result<std::vector<project_git::Connection>> {
        auto stored = velmoran::connectors::load_connections(*db);
        if (!stored) return tl::make_unexpected(std::move(stored.error()));
        std::vector<project_git::Connection> list;
        for (auto& record : *stored) list.push_back({record.id, record.account, record.host});
        return list;
    };
    velmoran::connectors::TokenContext context;
    context.connectors = &connectors;
    context.runtime = &app.runtime();
    context.service = app.paths().app_id;
    context.website = velmoran::account::website_for(app.state<velmoran::account::Website>(), app.paths().app_id);
    // The context is captured by value, since the local one is gone by the time this callback
    // runs.
    access.refresh_tokens = [context](std::string id, std::string account) {
        return velmoran::connectors::refresh_tokens(context, velmoran::connectors::GitHubTransport{}, std::move(id),
                                                   std::move(account), false);
    };
    return access;
}

// Not a coroutine, so that no coroutine frame holds a copy of the job.
asio::awaitable<Result<fs::path>> load_in_background(framework::App& app, store::Db& db, std::string id) {
    return app.runtime().blocking(
        [db = &db, id = std::move(id)] { return velmoran::projects::load_project(*db, id); });
}

}  // namespace

asio::awaitable<Result<project_git::GitStatus>> project_git(framework::App& app, store::Db& db,
                                                            velmoran::connectors::Connectors& connectors,
                                                            std::string id, project_git::GitOp op) {
    // A failed lookup ends the command here with its own error, before any git work starts.
    CO_TRY_LET(folder, co_await load_in_background(app, db, std::move(id)));
    project_git::GitContext context;
    context.runtime = &app.runtime();
    context.connectors = connector_access(app, db, connectors);
    co_return co_await project_git::run_op(std::move(context), std::move(folder), std::move(op));
}

}  // namespace velmoran::commands::git
