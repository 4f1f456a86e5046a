// apps.cpp: running apps of a project.
#include "projects/apps.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "base/ansi.h"
#include "base/hex.h"
#include "base/percent.h"
#include "base/race.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "projects/child_output.h"
#include "projects/run.h"
#include "store/store.h"

namespace velmoran::project_apps {

namespace asio = boost::asio;

// The first byte is taken to be the leading "/" and dropped unread. Empty segments are skipped, so
// "/a//b" gives "a" and "b". The split comes before the decoding, so a slash that only appears
// through decoding stays inside its segment.
std::vector<std::string> decode_path_segments(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = path.empty() ? 0 : 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start)
            segments.push_back(commands::documents::decode_name_header(path.substr(start, end - start)));
        start = end + 1;
    }
    return segments;
}

// The pattern is built on the first call and shared afterwards. It takes loopback and
// listen-on-all hosts only, with an optional port of two to five digits. An optional path runs up
// to white space, a quote, "<", ">", ")" or "]", so an address in brackets or quotes ends where it
// should.
const projects::FixedPattern& LOCAL_URL() {
    static const projects::FixedPattern pattern(
        R"((?i)\bhttps?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1?\])(?::\d{2,5})?(?:/[^\s'"<>)\]]*)?)",
        true);
    return pattern;
}

// Matches control sequences: ESC and "[", then parameters, intermediate bytes and one final byte,
// such as the "[32m" after an ESC that turns text green.
const projects::FixedPattern& ANSI_ESCAPE() {
    static const projects::FixedPattern pattern(R"(\x1b\[[0-9;?]*[ -/]*[@-~])", false);
    return pattern;
}

namespace {

void replace_first(std::string& text, std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> normalize_local_url(std::string_view text) {
    // Tools often colour the port apart from the host, and the codes in between would cut the
    // match short, so they go first.
    const std::string clean = strip_ansi(text);
    const auto found = LOCAL_URL().find(clean);
    if (!found) return std::nullopt;
    std::string address = clean.substr(found->start, found->length);
    while (!address.empty() && (address.back() == ',' || address.back() == '.' || address.back() == ';'))
        address.pop_back();
    replace_first(address, "0.0.0.0", "localhost");
    replace_first(address, "[::]", "localhost");
    return address;
}

// ---- the table -----------------------------------------------------------------------------------

RunningApps::RunningApps() : table_(std::make_shared<Table>()) {}

namespace {

using Table = RunningApps::Table;

std::string per_project_limit_text() {
    return fmt::format("{} apps of this project are running already: stop one first (project_stop).",
                       kMaxAppsPerProject);
}

std::string total_limit_text() {
    return fmt::format("{} apps are running already: stop one first (project_stop).", kMaxApps);
}

// The checks of a start in their order, then the ended entries it makes way for. Under the lock.
Result<void> make_room(Table& table, std::string_view project, std::string_view command) {
    std::size_t in_project = 0;
    std::size_t in_all = 0;
    const AppEntry* same = nullptr;
    for (const auto& [id, entry] : table.apps) {
        // Ended entries use up no place in either limit.
        if (!entry.app.running) continue;
        ++in_all;
        if (entry.app.project_id != project) continue;
        ++in_project;
        if (entry.app.command == command) same = &entry;
    }
    // The limits come before the check for the same command, so repeating a running command in a
    // full project reports the limit and not the duplicate.
    if (in_project >= kMaxAppsPerProject) return fail(per_project_limit_text());
    if (in_all >= kMaxApps) return fail(total_limit_text());
    if (same) {
        const auto& address = same->app.address;
        return fail("\"{}\" is running already{}.", command, address ? " at " + *address : std::string());
    }
    // Nothing is erased until all refusals are past, so a refused start leaves the old entries and
    // their output in the list.
    std::erase_if(table.apps, [&](const auto& item) {
        const auto& app = item.second.app;
        return !app.running && app.project_id == project && app.command == command;
    });
    // The start time comes first in the pair so that sorting in descending order puts the newest
    // first. Ids are copied because erasing from the table while walking it would break the loop.
    std::vector<std::pair<std::uint64_t, std::string>> ended;
    for (const auto& [id, entry] : table.apps)
        if (!entry.app.running && entry.app.project_id == project)
            ended.emplace_back(entry.app.started_at, id);
    if (ended.size() <= kEndedAppsKept) return {};
    std::sort(ended.begin(), ended.end(), std::greater<>());
    // The newest kEndedAppsKept entries stay; with two more than that, the two oldest go.
    for (std::size_t i = kEndedAppsKept; i < ended.size(); ++i)
        table.apps.erase(ended[i].second);
    return {};
}

proc_guard::Command app_command(const std::filesystem::path& folder, std::string_view line) {
    auto command = project_run::piped_shell_command(folder, line);
    // Plain text and no browser windows: the output is read by the app, not by a person at a terminal.
    command.env["NO_COLOR"] = "1";
    command.env["FORCE_COLOR"] = "0";
    command.env["BROWSER"] = "none";
    // Python holds back its output in blocks when writing to a pipe, so a server's address line
    // could arrive late or not until it exits.
    command.env["PYTHONUNBUFFERED"] = "1";
    command.env["PYTHONIOENCODING"] = "utf-8";
    return command;
}

// Hands out a copy so that callers can look at it without holding the lock. Nothing means that the
// entry has been removed, not that the app has ended.
std::optional<RunningApp> copy_of(Table& table, const std::string& id) {
    std::lock_guard lock(table.mutex);
    auto found = table.apps.find(id);
    if (found == table.apps.end()) return std::nullopt;
    return found->second.app;
}

// Reads the app's output into its entry until it ends by itself or is asked to stop, then marks it
// ended. Lives as long as the app; nobody waits for it.
asio::awaitable<void> app_output_task(framework::Runtime& runtime, std::shared_ptr<Table> table,
                                      std::string id, project_run::TreeOwner owner,
                                      project_run::ChildStreams streams, StopReceiver stop) {
    // The callback borrows plain pointers to the table and the id. Both belong to this coroutine's
    // frame, which outlives the race that uses the callback.
    Table* shared = table.get();
    const std::string* app_id = &id;
    const std::function<void(std::string_view)> push = [shared, app_id](std::string_view chunk) {
        push_output(*shared, *app_id, chunk);
    };
    // Index 0 means the reading came to its end first; otherwise the stop won and the tree still
    // has to be killed. After a stop, exit_code stays empty.
    auto outcome = co_await race(project_run::read_to_exit(streams, owner.process(), push), stop.wait());
    std::optional<std::int32_t> exit_code;
    if (outcome.index() == 0) {
        const auto& status = std::get<0>(outcome);
        // A shell ended by a signal has no exit code.
        if (status && status->signal == 0) exit_code = status->code;
        (void)owner.take();
    } else {
        // The kill is awaited before the entry is marked ended, so a stopped app counts as
        // running, and fills its place in the limits, until its tree has been dealt with.
        co_await project_run::kill_process_tree(runtime, owner.take());
    }
    {
        std::lock_guard lock(table->mutex);
        // stop_project_apps may have removed the entry in the meantime; then there is nothing left
        // to mark.
        if (auto found = table->apps.find(id); found != table->apps.end()) {
            found->second.app.running = false;
            found->second.app.exit_code = exit_code;
        }
    }
    // Two kinds of waiter need to know: end_all blocks on `ended`, while wait_for_address watches
    // the change counter.
    table->ended.notify_all();
    table->changed();
}

// Waits until the app has an address or has ended, or until `wait_secs` (at most kMaxWaitSecs) are over.
asio::awaitable<RunningApp> wait_for_address(framework::Clock& clock, std::shared_ptr<Table> table,
                                             RunningApp record, std::uint64_t wait_secs) {
    // The cap is applied before the conversion to seconds, so a huge request can't overflow the
    // deadline.
    const auto deadline = clock.steady_now() + std::chrono::seconds(std::min(wait_secs, kMaxWaitSecs));
    for (;;) {
        // Read before the look, so a change between the two still wakes the wait.
        const std::uint64_t seen = table->changes.version();
        auto copy = copy_of(*table, record.id);
        // The entry was removed during the wait, so the caller gets the record as it was at the
        // start.
        if (!copy) co_return record;
        const auto now = clock.steady_now();
        if (copy->address || !copy->running || now >= deadline) co_return *copy;
        // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        (void)co_await race(table->changes.changed(seen), clock.sleep_for(left));
    }
}

}  // namespace

asio::awaitable<Result<RunningApp>> start_app(framework::Runtime& runtime, framework::Clock& clock,
                                              RunningApps& apps, AppStart start) {
    const std::string command(white_space::trim(start.command));
    if (command.empty() || command.size() > project_run::kMaxCommandBytes ||
        command.find('\0') != std::string::npos)
        co_return fail(std::string(project_run::kBadCommandText));
    auto table = apps.table();
    RunningApp record;
    {
        // Held from the check to the insert, so two starts can't both pass make_room before either
        // is in the table. The table's own mutex is taken only for short steps, which lets other
        // apps' output flow while a child is being started.
        auto held = co_await apps.start_mutex().lock();
        Result<void> room;
        {
            std::lock_guard lock(table->mutex);
            room = make_room(*table, start.project_id, command);
        }
        if (!room) co_return tl::make_unexpected(std::move(room.error()));

        auto child = proc_guard::spawn_guarded(app_command(start.folder, command));
        if (!child) co_return fail(project_run::start_error(child.error().message));
        project_run::TreeOwner owner(runtime.pool(), child->process);
        const auto executor = co_await asio::this_coro::executor;
        CO_TRY_LET(streams, project_run::open_streams(executor, *child, project_run::no_output_error()));

        record.id = "a" + hex::random(6);
        record.project_id = start.project_id;
        record.command = command;
        record.started_at = static_cast<std::uint64_t>(store::now_ms(clock));
        auto flag = StopFlag::make();
        {
            // The entry must be in the table before the output task is spawned, because
            // push_output drops output whose id it can't find.
            std::lock_guard lock(table->mutex);
            table->apps.insert_or_assign(record.id,
                                         AppEntry{record, {}, child->process, std::move(flag.sender)});
        }
        runtime.spawn(app_output_task(runtime, table, record.id, std::move(owner), std::move(streams),
                                      std::move(flag.receiver)));
    }
    // By now the start mutex is released, so a long wait for an address doesn't hold up other
    // starts.
    if (!start.wait_secs || *start.wait_secs == 0) co_return record;
    co_return co_await wait_for_address(clock, std::move(table), std::move(record), *start.wait_secs);
}

void push_output(Table& table, std::string_view id, std::string_view chunk) {
    const std::string text = utf8::lossy(chunk);
    bool found_address = false;
    {
        std::lock_guard lock(table.mutex);
        auto found = table.apps.find(std::string(id));
        if (found == table.apps.end()) return;
        auto& entry = found->second;
        entry.output.append(text);
        if (entry.output.size() > kKeptOutputBytes) {
            // The oldest bytes go first. If the cut lands on the second byte of a three-byte
            // character, it moves two bytes on, so the kept text begins with a whole character and
            // may be slightly under the limit.
            std::size_t cut = entry.output.size() - kKeptOutputBytes;
            while (cut < entry.output.size() &&
                   (static_cast<unsigned char>(entry.output[cut]) & 0xC0) == 0x80)
                ++cut;
            entry.output.erase(0, cut);
        }
        // The first address found is kept; addresses in later output don't replace it.
        if (!entry.app.address) {
            entry.app.address = normalize_local_url(text);
            found_address = entry.app.address.has_value();
        }
    }
    // Waiters are woken only for a new address, not for every chunk, and after the lock is
    // released.
    if (found_address) table.changed();
}

std::vector<RunningApp> list_apps(RunningApps& apps, std::string_view project_id) {
    auto table = apps.table();
    std::vector<RunningApp> listed;
    {
        std::lock_guard lock(table->mutex);
        for (const auto& [id, entry] : table->apps)
            if (entry.app.project_id == project_id) listed.push_back(entry.app);
    }
    // Newest first; apps with the same start time keep their order in the table.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const RunningApp& a, const RunningApp& b) { return a.started_at > b.started_at; });
    return listed;
}

// Only asks: app_output_task does the kill and marks the entry ended, so the app may still be
// running when this returns. An unknown id is ignored.
void stop_app(RunningApps& apps, std::string_view id) {
    auto table = apps.table();
    std::lock_guard lock(table->mutex);
    if (auto found = table->apps.find(std::string(id)); found != table->apps.end())
        found->second.stop.request();
}

Result<std::string> app_output(RunningApps& apps, std::string_view id) {
    auto table = apps.table();
    std::lock_guard lock(table->mutex);
    auto found = table->apps.find(std::string(id));
    if (found == table->apps.end()) return fail("That app isn't in the list any more.");
    // Escape sequences are stored as they came and removed here over the whole text, so one that
    // was split between two chunks is still recognised.
    return strip_ansi(found->second.output);
}

void stop_project_apps(RunningApps& apps, std::string_view project_id) {
    auto table = apps.table();
    {
        std::lock_guard lock(table->mutex);
        for (auto& [id, entry] : table->apps)
            if (entry.app.project_id == project_id) entry.stop.request();
        // Dropping an entry drops its stop sender, which ends its task's wait as the stop does.
        std::erase_if(table->apps,
                      [&](const auto& item) { return item.second.app.project_id == project_id; });
    }
    // Wakes a start still waiting for an address; it finds its entry gone and returns.
    table->changed();
}

// Takes no lock itself, so the caller must hold the table's mutex. The shared pointers keep each
// process object alive after the lock is released, even if its entry is erased.
std::vector<std::shared_ptr<proc_guard::Process>> collect_running_entry_ids(const Table& table) {
    std::vector<std::shared_ptr<proc_guard::Process>> ids;
    for (const auto& [id, entry] : table.apps)
        if (entry.app.running) ids.push_back(entry.pid);
    return ids;
}

void stop_all(RunningApps& apps) {
    auto table = apps.table();
    // The kills run after the lock is released: each blocks until its tree is gone, and the output
    // tasks need the same mutex to store output and mark their entries.
    std::vector<std::shared_ptr<proc_guard::Process>> ids;
    {
        std::lock_guard lock(table->mutex);
        ids = collect_running_entry_ids(*table);
    }
    for (const auto& process : ids)
        if (process) proc_guard::kill_process_tree(*process);
}

void end_all(RunningApps& apps, std::chrono::milliseconds limit) {
    auto table = apps.table();
    {
        // The tasks stop their apps themselves: a stop that came while the pipes closed under a kill
        // from here would end both of a task's waits at once.
        std::unique_lock lock(table->mutex);
        for (auto& [id, entry] : table->apps)
            entry.stop.request();
        // The wait gives up the lock while it sleeps, which lets the tasks mark their entries
        // ended. A running entry whose stop nobody listens to isn't waited for, and an empty table
        // passes at once.
        table->ended.wait_for(lock, limit, [&] {
            return std::none_of(table->apps.begin(), table->apps.end(), [](const auto& item) {
                return item.second.app.running && item.second.stop.listened();
            });
        });
    }
    // Kills directly what is still marked running after the limit. The block above has to be
    // closed first, because stop_all takes the same mutex.
    stop_all(apps);
}

}  // namespace velmoran::project_apps
