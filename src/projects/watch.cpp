/*
 * Turns raw file notifications for a project folder into batched change events. start_watch()
 * opens the notifier, registers the sending half of a stop flag in Watchers and spawns
 * watch_loop() with the receiving half, so removing the entry is what ends the loop. The loop
 * gathers notifications until they go quiet or the batch grows too old, then emit_batch() filters
 * the paths and emits at most one event. Ignore rules belong to the loop and are reloaded when a
 * batch names a ".gitignore"; the entry list is shared under a mutex.
 */
#include "projects/watch.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/race.h"
#include "projects/files.h"
#include "projects/paths.h"

namespace velmoran::project_watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::posix::stream_descriptor;

namespace {

// A ".gitignore" is a short text; a huge one is not read at all.
constexpr std::size_t kMaxIgnoreFileBytes = 1024 * 1024;

// "src/a.cpp" gives "src" and "a.cpp". The result has at least one element, even for empty text,
// so names[0] is valid. The views point into `relative`, which must outlive them.
std::vector<std::string_view> split_names(std::string_view relative) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        names.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The path itself, or a folder above it inside the project, is ignored by the rules.
bool ignored(const projects::IgnoreFile& rules, std::string_view relative, bool is_dir) {
    // For "out/a/b.o" this asks about "out" and "out/a" as folders before the whole path, so a
    // file is ignored along with any folder above it.
    for (auto slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1))
        if (rules.match(relative.substr(0, slash), true) == projects::Verdict::Ignored) return true;
    return rules.match(relative, is_dir) == projects::Verdict::Ignored;
}

bool names_gitignore(const std::vector<Notification>& batch) {
    for (const auto& notification : batch)
        for (const auto& path : notification.paths)
            if (path.filename() == ".gitignore") return true;
    return false;
}

// `rules` is the loop's own copy and is replaced in place, so a reload also serves later batches.
void emit_batch(const fs::path& folder, const std::string& id, projects::IgnoreFile& rules,
                const std::vector<Notification>& batch, const Emit& emit) {
    std::vector<fs::path> paths;
    for (const auto& notification : batch)
        paths.insert(paths.end(), notification.paths.begin(), notification.paths.end());
    if (paths.empty()) return;
    // The new rules hold from this batch on, so a file ignored together with the change is not reported.
    if (names_gitignore(batch)) rules = load_ignore_rules(folder);
    auto changed = filter_changed_paths(folder, rules, paths);
    if (changed.paths.empty() && !changed.git) return;
    // With 51 changed paths, the first 50 in byte order are sent and `more` is true. The set has
    // already merged a path that was reported several times.
    FilesChanged event{id, {}, changed.paths.size() > kMaxPaths, changed.git};
    for (const auto& path : changed.paths) {
        if (event.paths.size() == kMaxPaths) break;
        event.paths.push_back(path);
    }
    emit(event);
}

}  // namespace

projects::IgnoreFile load_ignore_rules(const fs::path& folder) {
    auto text = projects::read_small_file(folder / ".gitignore", kMaxIgnoreFileBytes);
    if (!text) return {};
    return projects::IgnoreFile::parse(*text);
}

ChangedPaths filter_changed_paths(const fs::path& folder, const projects::IgnoreFile& rules,
                                  const std::vector<fs::path>& paths) {
    ChangedPaths changed;
    for (const auto& path : paths) {
        const std::string relative = projects::relative_text(folder, path);
        if (relative.empty()) continue;
        const auto names = split_names(relative);
        // ".git/HEAD" and anything at or below ".git/refs" set the flag; ".git/index" does not. No
        // path under ".git" is listed, so a batch may carry the flag alone.
        if (names[0] == ".git") {
            if (names.size() >= 2 && ((names[1] == "HEAD" && names.size() == 2) || names[1] == "refs"))
                changed.git = true;
            continue;
        }
        if (std::any_of(names.begin(), names.end(), projects::is_skipped_folder)) continue;
        // Whether it is a folder now (through links) matters only to the rules, so it is asked only then.
        if (!rules.empty()) {
            // A deleted path can't be examined and counts as a file here; the error_code form
            // keeps that from throwing.
            std::error_code ec;
            if (ignored(rules, relative, fs::is_directory(path, ec))) continue;
        }
        changed.paths.insert(relative);
    }
    return changed;
}

// The parameters are taken by value because the coroutine runs on after start_watch() returns;
// `clock` is a reference and must outlive the loop.
asio::awaitable<void> watch_loop(framework::Clock& clock, fs::path folder, std::string id,
                                 std::unique_ptr<Notifier> notifier, StopReceiver end, Emit emit) {
    // A descriptor of its own on the notifier's instance, so that neither side closes the other's.
    stream_descriptor events(co_await asio::this_coro::executor, ::dup(notifier->fd()));
    auto rules = load_ignore_rules(folder);
    std::vector<Notification> batch;
    bool ending = false;
    while (!ending && !end.stopped()) {
        auto first =
            co_await race(events.async_wait(stream_descriptor::wait_read, asio::use_awaitable), end.wait());
        if (first.index() == 1) break;
        notifier->read_pending(batch);
        // A wake-up that yields no notifications starts no batch.
        if (batch.empty()) continue;
        // The deadline is fixed at the first event, so a steady stream can't postpone the batch
        // for ever. With an event every 100 ms, each restarts the 300 ms quiet time, yet the batch
        // closes at about 2 s.
        const auto deadline = clock.steady_now() + kLongestBatch;
        for (;;) {
            const auto now = clock.steady_now();
            if (now >= deadline) break;
            // Near the deadline the wait shrinks to what is left, rounded up so that a remainder
            // below 1 ms doesn't become a zero wait.
            const auto quiet = std::min<std::chrono::milliseconds>(
                kQuietTime, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            auto next = co_await race(events.async_wait(stream_descriptor::wait_read, asio::use_awaitable),
                                      clock.sleep_for(quiet), end.wait());
            if (next.index() == 1) {
                // What came while the wait ran out is part of this batch, and the quiet time starts again.
                const std::size_t before = batch.size();
                notifier->read_pending(batch);
                if (batch.size() == before) break;
                continue;
            }
            // Only the inner loop is left here, so the batch in hand is still emitted before the
            // outer condition ends the watch.
            if (next.index() == 2) {
                ending = true;
                break;
            }
            notifier->read_pending(batch);
        }
        emit_batch(folder, id, rules, batch, emit);
        batch.clear();
    }
}

bool Watchers::watching(std::string_view id) {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.id == id; });
}

void Watchers::add(std::string id, StopSender end) {
    std::lock_guard lock(mutex_);
    // Dropping the oldest entry destroys its StopSender, which ends that loop. The limit counts
    // entries, not distinct projects, and a repeated id isn't refused.
    if (entries_.size() >= kMaxWatches) entries_.pop_front();
    entries_.push_back({std::move(id), std::move(end)});
}

void Watchers::remove_project(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
}

void Watchers::close_all() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::vector<std::string> Watchers::ids() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : entries_)
        ids.push_back(entry.id);
    return ids;
}

// The notifier is opened first, so a failure leaves no entry behind and evicts no older watch.
Result<void> start_watch(framework::Runtime& runtime, Watchers& watchers, std::string id,
                         const fs::path& folder, Emit emit) {
    auto notifier = Notifier::watch(folder);
    if (!notifier) return fail("The folder can't be watched: {}", notifier.error().message);
    auto flag = StopFlag::make();
    // `id` is copied here because the loop takes the original by move below.
    watchers.add(id, std::move(flag.sender));
    runtime.spawn(watch_loop(runtime.clock(), folder, std::move(id), std::move(*notifier),
                             std::move(flag.receiver), std::move(emit)));
    return {};
}

}  // namespace velmoran::project_watch
