#include "lib/shutdown.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "account/sign_in.h"
#include "base/thread_entry.h"
#include "commands/bridge.h"
#include "commands/connectors.h"
#include "commands/local_api.h"
#include "imagegen/engine.h"
#include "projects/apps.h"
#include "projects/terminals.h"
#include "runtime/downloads.h"
#include "runtime/server.h"
#include "updates/feedback.h"

namespace velmoran::lib {

namespace {

// How often the exit looks whether the paused downloads have ended.
constexpr auto kDownloadEndPoll = std::chrono::milliseconds(10);

struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

// True when the step finished within its deadline.
bool run_with_deadline(const StopStep& step) {
    auto finished = std::make_shared<Finished>();
    std::thread worker([run = step.run, finished] {
        velmoran::threads::enter("stop step");
        try {
            if (run) run();
        } catch (...) {
            // A failing step is as good as finished: the exit goes on.
        }
        std::lock_guard lock(finished->mutex);
        finished->done = true;
        finished->changed.notify_all();
    });
    std::unique_lock lock(finished->mutex);
    bool in_time = finished->changed.wait_for(lock, step.deadline, [&] { return finished->done; });
    lock.unlock();
    if (in_time)
        worker.join();
    else
        worker.detach();
    return in_time;
}

}  // namespace

std::vector<std::string> run_stop_steps(std::span<const StopStep> steps) {
    std::vector<std::string> cut;
    for (const auto& step : steps)
        if (!run_with_deadline(step)) cut.push_back(step.name);
    return cut;
}

std::vector<StopStep> stop_steps(framework::App& app) {
    std::vector<StopStep> steps;
    // A waiting sign-in first: its listener would otherwise answer a browser while the rest goes down.
    if (auto* login = app.state<account::LoginWait>())
        steps.push_back({"sign-in", [login] { login->replace(std::nullopt); }});
    // The phone bridge only ends a poll (a held one at once) and its reply tasks: nothing to wait for.
    steps.push_back({"phone bridge", [&app] { commands::bridge::stop_bridge(app); }});
    // Later subsystems add their steps here, in this order: model servers, image server, project apps,
    // terminals, connectors' standard-input/output servers, local API.
    // Model servers first: each holds gigabytes that the rest of the exit should not wait beside.
    if (auto* models = app.state<runtime::Runtime>())
        steps.push_back({"model servers", [models] { runtime::stop_all(*models); }});
    if (auto* images = app.state<imagegen::ImageEngine>())
        steps.push_back({"image server", [images] { images->stop_blocking(); }});
    // Every running app's whole tree ends; its output task then marks it ended.
    if (auto* apps = app.state<project_apps::RunningApps>())
        steps.push_back({"project apps", [apps] { project_apps::stop_all(*apps); }});
    // A running download would otherwise hold the exit until its whole body has arrived: paused, it ends
    // at its next piece (or look at its control) with its part kept for a resume.
    if (auto* downloads = app.state<models::Downloads>()) {
        steps.push_back({"model downloads", [downloads] {
                             while (downloads->pause_all())
                                 std::this_thread::sleep_for(kDownloadEndPoll);
                         }});
    }
    // Local MCP programs end with their trees, the probed one first; HTTP sessions are sent nothing.
    steps.push_back({"connectors", [&app] { commands::connectors::stop_connectors(app); }});
    // Every shell's session ends; each reader then sends its last output and the exit event.
    if (auto* terms = app.state<project_term::Terminals>())
        steps.push_back({"terminals", [terms] { project_term::close_all(*terms); }});
    // Waiting requests end and the discovery file goes; the server's task is not waited for.
    steps.push_back({"local API", [&app] { commands::local_api::local_api_stop(app); }});
    auto* files = app.state<feedback::FeedbackFiles>();
    if (files) {
        steps.push_back({"last-crash file", [path = files->last_crash] {
                             std::error_code ec;
                             std::filesystem::remove(path, ec);
                         }});
    }
    return steps;
}

void on_exit(framework::App& app) {
    auto steps = stop_steps(app);
    (void)run_stop_steps(steps);
}

}  // namespace velmoran::lib
