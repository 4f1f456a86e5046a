// apps.h: running apps of a project: long-running command lines (development servers and the like)
// that go on after their start has answered, the last 64 KiB of their output, the local web address
// they print, and their stops. Also the request-path decoding that the page-check server uses. Their
// output is cleaned by strip_ansi (base/ansi.h).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/error.h"
#include "base/stop_flag.h"
#include "base/watched.h"
#include "framework/clock.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "proc/guard.h"
#include "projects/fixed_pattern.h"

namespace velmoran::project_apps {

// The segments of a request path (starting with "/"), empty ones skipped, each percent-decoded on its
// own so that an encoded "/" stays inside its segment.
std::vector<std::string> decode_path_segments(std::string_view path);

inline constexpr std::size_t kMaxAppsPerProject = 3;
inline constexpr std::size_t kMaxApps = 6;
// Ended apps stay listed for their output, but only the latest few of a project.
inline constexpr std::size_t kEndedAppsKept = 2;
inline constexpr std::uint64_t kMaxWaitSecs = 30;
inline constexpr std::size_t kKeptOutputBytes = 65'536;

// The local web address an app announces, and the terminal codes around it.
const projects::FixedPattern& LOCAL_URL();
const projects::FixedPattern& ANSI_ESCAPE();

// The first local address in `text` as it can be opened: escapes removed, trailing ",", "." and ";"
// dropped, the host 0.0.0.0 or [::] written as localhost. None when there is none.
std::optional<std::string> normalize_local_url(std::string_view text);

// One app as the frontend sees it.
struct RunningApp {
    std::string id;
    std::string project_id;
    std::string command;
    std::uint64_t started_at = 0;
    std::optional<std::string> address;
    bool running = true;
    std::optional<std::int32_t> exit_code;
    bool operator==(const RunningApp&) const = default;
};

struct AppEntry {
    RunningApp app;
    std::string output;  // raw, escapes kept; at most kKeptOutputBytes and never from inside a character
    // The shell's handle, shared with the output task: once the task has reaped it a bare number could
    // name another process.
    std::shared_ptr<proc_guard::Process> pid;
    StopSender stop;
};

// Every app started since the app started, running or ended, by id.
class RunningApps {
public:
    struct Table {
        // A plain mutex: a failure while it is held must not leave the apps unstoppable.
        std::mutex mutex;
        std::unordered_map<std::string, AppEntry> apps;
        // Counts the changes an address wait looks for: an address found, an app ended or removed.
        Watched<std::uint64_t> changes;
        // Told, under the mutex's protection, when an output task has marked its app ended.
        std::condition_variable ended;
        void changed() { changes.set(0); }
    };

    RunningApps();
    RunningApps(const RunningApps&) = delete;
    RunningApps& operator=(const RunningApps&) = delete;

    std::shared_ptr<Table> table() const { return table_; }
    // Held from the limit checks to the start of the output task, so two starts can't both pass.
    AsyncMutex& start_mutex() { return start_; }

private:
    std::shared_ptr<Table> table_;
    AsyncMutex start_;
};

// What a start needs besides the states.
struct AppStart {
    std::string project_id;
    std::filesystem::path folder;  // the project's folder, as its lookup gave it
    std::string command;           // as given: trimmed and checked here
    std::optional<std::uint64_t> wait_secs;
};

// Starts the command line in the project's folder and answers its record: at once without a wait, or
// once its address is known, it ended, or the wait (at most kMaxWaitSecs) is over.
boost::asio::awaitable<Result<RunningApp>> start_app(framework::Runtime& runtime, framework::Clock& clock,
                                                     RunningApps& apps, AppStart start);

// Appends a chunk to the entry's output and looks for the address in it.
void push_output(RunningApps::Table& table, std::string_view id, std::string_view chunk);

// The project's apps, newest first.
std::vector<RunningApp> list_apps(RunningApps& apps, std::string_view project_id);
// Asks the app's output task to stop it; nothing for an app that is gone or ended.
void stop_app(RunningApps& apps, std::string_view id);
// The app's kept output without terminal codes.
Result<std::string> app_output(RunningApps& apps, std::string_view id);
// Stops every app of the project and forgets them all, running or ended.
void stop_project_apps(RunningApps& apps, std::string_view project_id);

// The child handles of the running entries (an entry without a process gives an empty one). The caller
// holds the table's lock.
std::vector<std::shared_ptr<proc_guard::Process>> collect_running_entry_ids(const RunningApps::Table& table);
// Ends the process tree of every running app, one after the other, and waits for that. Blocks; the
// entries themselves are left to their output tasks.
void stop_all(RunningApps& apps);
// For the runtime's own stop: every output task still listening is asked to stop and waited for (at
// most `limit`), so that none is left waiting when the runtime goes; then stop_all for what still runs.
void end_all(RunningApps& apps, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velmoran::project_apps

namespace velmoran::json {

template <>
struct Describe<project_apps::RunningApp> {
    using T = project_apps::RunningApp;
    static constexpr auto record = json::record<T>(
        "RunningApp", json::field("id", &T::id), json::field("projectId", &T::project_id),
        json::field("command", &T::command), json::field("startedAt", &T::started_at),
        json::optional("address", &T::address, json::omit_none), json::field("running", &T::running),
        json::optional("exitCode", &T::exit_code, json::omit_none));
};

}  // namespace velmoran::json

namespace velmoran::project_apps {

inline std::string running_app_to_json(const RunningApp& app) {
    return json::to_text(app);
}

}  // namespace velmoran::project_apps
