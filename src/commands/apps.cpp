/*
 * Connects the project commands to the code that runs apps, checks pages and watches folders.
 * Starting an app and watching a folder first load the project's folder from the store, so an
 * unknown project stops them early. The running apps and the watchers are shared states, created
 * once by start_apps_and_watchers and used by the later commands. Removing a project reaches into
 * both, and into the terminals, to end what still belongs to it.
 */
#include "commands/apps.h"

#include <memory>
#include <thread>
#include <utility>

#include "base/thread_entry.h"
#include "projects/copy.h"
#include "projects/registry.h"
#include "projects/terminals.h"

namespace velmoran::commands::apps {

namespace asio = boost::asio;

asio::awaitable<Result<RunningApp>> project_app_start(framework::App& app, store::Db& db, RunningApps& apps,
                                                      std::string id, std::string command,
                                                      std::optional<std::uint64_t> wait_secs) {
    // A failed load returns from here, before anything is started. The id is still needed for this
    // lookup, so it is moved only in the next statement.
    CO_TRY_LET(folder, co_await velmoran::projects::load_project_task(app.runtime(), db, id));
    project_apps::AppStart start{std::move(id), std::move(folder), std::move(command), wait_secs};
    co_return co_await project_apps::start_app(app.runtime(), app.clock(), apps, std::move(start));
}

std::vector<RunningApp> project_apps(RunningApps& apps, std::string id) {
    return project_apps::list_apps(apps, id);
}

asio::awaitable<Result<project_apps::PageCheck>> project_page_check(
    framework::App& app, store::Db& db, std::string id, std::optional<std::string> address,
    std::optional<std::string> path, std::optional<std::vector<project_changes::Change>> staged) {
    project_apps::PageCheckRequest request{std::move(id), std::move(address), std::move(path),
                                           std::move(staged)};
    co_return co_await project_apps::page_check(app.runtime(), app.webviews(), app.paths().data_dir, db,
                                                std::move(request));
}

void project_app_stop(RunningApps& apps, std::string app_id) {
    project_apps::stop_app(apps, app_id);
}

Result<std::string> project_app_output(RunningApps& apps, std::string app_id) {
    return project_apps::app_output(apps, app_id);
}

Result<void> project_watch(framework::App& app, store::Db& db, Watchers& watchers, std::string id) {
    // Watching a project twice succeeds without a second watch, and the repeated call does not
    // touch the store.
    if (watchers.watching(id)) return {};
    auto folder = TRY(velmoran::projects::load_project(db, id));
    // A failed emit (no window any more) is nothing the watch can mend.
    auto emit = [&app](const project_watch::FilesChanged& changed) {
        (void)app.emit(project_watch::kEventName, changed);
    };
    return project_watch::start_watch(app.runtime(), watchers, std::move(id), folder, std::move(emit));
}

Result<void> project_remove(framework::App& app, store::Db& db, std::string id) {
    // The row goes first: a removal that fails leaves the project as it was, its apps still running.
    TRY(store::delete_project(db, id));
    // One state's lock at a time.
    if (auto* apps = app.state<RunningApps>()) project_apps::stop_project_apps(*apps, id);
    // A state the app does not manage comes back as null, and its step is skipped.
    if (auto* terms = app.state<project_term::Terminals>()) project_term::close_for_project(*terms, id);
    if (auto* watchers = app.state<Watchers>()) watchers->remove_project(id);
    // The sweep runs on its own thread, so the command returns without waiting for it. The thread
    // owns its folder and id because this function's locals may be gone by then; the id is moved
    // only here, after its last use above.
    if (auto copies = project_copy::test_copies_dir(app.paths().data_dir))
        std::thread([folder = std::move(*copies), id = std::move(id)] {
            velmoran::threads::enter(nullptr);
            project_copy::sweep_test_copies(folder, id);
        }).detach();
    return {};
}

// The stop hook must be registered before manage, which moves the pointers away: a weak_ptr made
// afterwards would be empty. Being weak, the hook does not keep the states alive, and it skips one
// that is already gone. Watches are closed before the apps are ended.
void start_apps_and_watchers(framework::App& app) {
    auto apps = std::make_shared<RunningApps>();
    auto watchers = std::make_shared<Watchers>();
    // What exit has not ended yet ends here: no app outlives the core, and no watch loop the runtime.
    app.runtime().at_stop([weak_apps = std::weak_ptr(apps), weak_watchers = std::weak_ptr(watchers)] {
        if (auto held = weak_watchers.lock()) held->close_all();
        if (auto held = weak_apps.lock()) project_apps::end_all(*held);
    });
    app.manage(std::move(apps));
    app.manage(std::move(watchers));
}

}  // namespace velmoran::commands::apps
