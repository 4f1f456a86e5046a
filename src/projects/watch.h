// watch.h: telling the frontend which files of a project changed on disk. A watch per project (at
// most 8, the oldest going first) turns the notifier's events into batches that close 300 ms after
// their last event or 2 s after their first, keeps the paths that matter and emits one
// "project-files-changed" per batch.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop_flag.h"
#include "framework/clock.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "projects/ignore.h"
#include "projects/notifier.h"

namespace velmoran::project_watch {

inline constexpr std::size_t kMaxWatches = 8;
inline constexpr auto kQuietTime = std::chrono::milliseconds(300);
inline constexpr auto kLongestBatch = std::chrono::milliseconds(2'000);
inline constexpr std::size_t kMaxPaths = 50;
inline constexpr std::string_view kEventName = "project-files-changed";

// The payload of the event.
struct FilesChanged {
    std::string id;
    std::vector<std::string> paths;  // project-relative, in byte order, at most kMaxPaths
    bool more = false;
    bool git = false;
};

// The rules of the project folder's own ".gitignore"; none when it is missing or unreadable.
projects::IgnoreFile load_ignore_rules(const std::filesystem::path& folder);

struct ChangedPaths {
    std::set<std::string> paths;
    bool git = false;  // HEAD or a reference changed
};

// The collected absolute paths as the frontend hears of them: relative to `folder`, nothing of ".git"
// (whose HEAD and refs set the flag), nothing in a skipped folder or ignored by `rules`.
ChangedPaths filter_changed_paths(const std::filesystem::path& folder, const projects::IgnoreFile& rules,
                                  const std::vector<std::filesystem::path>& paths);

using Emit = std::function<void(const FilesChanged&)>;

// Batches the notifier's events until `end` says the watch was dropped; a batch in hand then is still
// emitted. Runs on the runtime; the sleeps are on `clock`.
boost::asio::awaitable<void> watch_loop(framework::Clock& clock, std::filesystem::path folder, std::string id,
                                        std::unique_ptr<Notifier> notifier, StopReceiver end, Emit emit);

// The watches by project, oldest first.
class Watchers {
public:
    Watchers() = default;
    Watchers(const Watchers&) = delete;
    Watchers& operator=(const Watchers&) = delete;

    bool watching(std::string_view id);
    // Appends a watch; with kMaxWatches already there, the oldest ends.
    void add(std::string id, StopSender end);
    // Ends every watch of the project.
    void remove_project(std::string_view id);
    void close_all();
    std::vector<std::string> ids();

private:
    struct Entry {
        std::string id;
        StopSender end;  // dropping it ends the watch's loop
    };
    // A plain mutex: a failure while it is held must not leave watches that can't be ended.
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

// Watches `folder` for the project `id` and starts its loop; "The folder can't be watched: {error}".
// The caller has looked for an existing watch and the project first.
Result<void> start_watch(framework::Runtime& runtime, Watchers& watchers, std::string id,
                         const std::filesystem::path& folder, Emit emit);

}  // namespace velmoran::project_watch

namespace velmoran::json {

template <>
struct Describe<project_watch::FilesChanged> {
    using T = project_watch::FilesChanged;
    static constexpr auto record =
        json::record<T>("FilesChanged", json::field("id", &T::id), json::field("paths", &T::paths),
                        json::field("more", &T::more), json::field("git", &T::git));
};

}  // namespace velmoran::json
