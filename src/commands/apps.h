// apps.h (commands): a project's running apps, watching its folder for changes, and removing it with
// everything that still runs for it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "projects/apps.h"
#include "projects/changes.h"
#include "projects/page_check.h"
#include "projects/watch.h"
#include "store/store.h"

namespace velmoran::commands::apps {

using project_apps::RunningApp;
using project_apps::RunningApps;
using project_watch::Watchers;

// An absent wait_secs is passed on as nullopt, and the command line goes on unchecked. The
// references must stay valid until the task ends.
boost::asio::awaitable<Result<RunningApp>> project_app_start(framework::App& app, store::Db& db,
                                                             RunningApps& apps, std::string id,
                                                             std::string command,
                                                             std::optional<std::uint64_t> wait_secs);
// Returns a list by value and has no error path.
std::vector<RunningApp> project_apps(RunningApps& apps, std::string id);
boost::asio::awaitable<Result<project_apps::PageCheck>> project_page_check(
    framework::App& app, store::Db& db, std::string id, std::optional<std::string> address,
    std::optional<std::string> path, std::optional<std::vector<project_changes::Change>> staged);
// Takes the id of one app, not of a project; project_apps above takes the project's id.
void project_app_stop(RunningApps& apps, std::string app_id);
Result<std::string> project_app_output(RunningApps& apps, std::string app_id);
Result<void> project_watch(framework::App& app, store::Db& db, Watchers& watchers, std::string id);
// Fails only when the project's row cannot be deleted; the clean-up after that reports nothing to
// the caller.
Result<void> project_remove(framework::App& app, store::Db& db, std::string id);

// The states of this area, in start-up order; the watches and the apps end while the runtime still runs.
void start_apps_and_watchers(framework::App& app);

// The strings follow the parameter order, so "waitSecs" belongs to wait_secs and "appId" to
// app_id. The row for project_remove lists neither "apps" nor "watchers": it looks those states up
// through the app, so it also works when one is not managed. A command that returns an awaitable
// needs task_command, the others sync_command.
inline constexpr std::array kAppCommands{
    sync_command<"project_remove", &project_remove, "app", "db", "id">(),
    sync_command<"project_watch", &project_watch, "app", "db", "watchers", "id">(),
    sync_command<"project_apps", &project_apps, "apps", "id">(),
    task_command<"project_app_start", &project_app_start, "app", "db", "apps", "id", "command", "waitSecs">(),
    sync_command<"project_app_stop", &project_app_stop, "apps", "appId">(),
    sync_command<"project_app_output", &project_app_output, "apps", "appId">(),
    task_command<"project_page_check", &project_page_check, "app", "db", "id", "address", "path", "staged">(),
};

}  // namespace velmoran::commands::apps
