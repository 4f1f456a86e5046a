/*
 * Runs model servers as child processes and forwards chat requests to them over loopback HTTP.
 * start_server checks the request, builds the command line, stops the role's present server and
 * spawns the new one; wait_until_ready then polls its health address and enters it in the
 * runtime's table. Listing, stopping and chatting work from that table, which is keyed by role and
 * guarded by servers_lock. Detached threads copy a child's output into a log file and a LogTail,
 * from which failure sentences are made. A start takes a generation number before it first
 * suspends, and it registers its server only while that generation is still current.
 */
#include "runtime/server.h"

#include <fcntl.h>

#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/ansi.h"
#include "base/thread_entry.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "http/client.h"
#include "http/free_port.h"
#include "json/reader.h"
#include "json/writer.h"
#include "relay/channel.h"
#include "runtime/builds.h"
#include "runtime/catalogue.h"
#include "runtime/check.h"
#include "runtime/crt.h"
#include "runtime/failure.h"

namespace velmoran::runtime {

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kRoomBesideModel = 14 * kGiB;
constexpr std::uint64_t kRoomForRepack = 6 * kGiB;
constexpr std::size_t kOutputBuffer = 8192;
constexpr std::size_t kDetailCharacters = 300;
constexpr std::string_view kStoppedBeforeReady = "The model was stopped before it was ready.";
constexpr std::string_view kReplaced = "Another model was loaded instead.";
constexpr std::string_view kNoServer = "No local model is running for chat";
constexpr std::string_view kNotResponding =
    "The model isn't responding. Try again, or load it again on the Running page.";

// Tests against max - b, because a + b itself could wrap round to a small sum and make a machine
// look roomy in memory_flags. With a = max - 1 and b = 2, a exceeds max - 2, so the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::string auth_header(std::string_view key) {
    return fmt::format("Bearer {}", key);
}

// One output pipe of a server, line by line into its log file and tail, until the pipe ends. Bytes
// that are not UTF-8 are replaced, never a reason to stop reading: a server whose pipe is not read
// blocks on its next write.
void read_server_output(UniqueFd pipe, std::size_t watch, std::shared_ptr<std::FILE> log,
                        std::shared_ptr<LogTail> tail) {
    // Holds the unfinished end of a line between reads: "ab\ncd" followed by "ef\n" is emitted as
    // "ab" and "cdef".
    std::string pending;
    char buffer[kOutputBuffer];
    auto emit = [&](std::string_view raw) {
        std::string bytes;
        bytes.reserve(raw.size());
        // A carriage return is dropped without ending the line, so "10%\r20%\n" is logged as the
        // single line "10%20%".
        for (char c : raw)
            if (c != '\r') bytes.push_back(c);
        // Decoding waits for the whole line, so a character split between two reads is joined
        // again before invalid bytes are replaced.
        std::string line = project_apps::strip_ansi(utf8::lossy(bytes));
        if (log) {
            // Both outputs' readers write here: a line and its end go in together.
            ::flockfile(log.get());
            std::fwrite(line.data(), 1, line.size(), log.get());
            std::fputc('\n', log.get());
            std::fflush(log.get());
            ::funlockfile(log.get());
        }
        // Comes last because it moves the line away; by now the line has also been flushed to the
        // file.
        tail->push(std::move(line));
    };
    for (;;) {
        // Set before the read can block, at a point where all complete lines read so far have been
        // emitted.
        tail->set_reader_waiting(watch, true);
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        // Busy from the moment the read returns, also at the end: a last line without its newline is
        // still to be emitted then.
        tail->set_reader_waiting(watch, false);
        // An interrupted read is retried; any other error ends the reader just as the end of the
        // pipe does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(pending).substr(start, nl - start));
        // start now lies just past the last newline, so this keeps the incomplete rest, or nothing
        // if the chunk ended on a newline.
        pending.erase(0, start);
    }
    if (!pending.empty()) emit(pending);
    // Leaves the pipe marked as waiting, since a finished reader has nothing more to take in and
    // must not look busy.
    tail->set_reader_waiting(watch, true);
}

// Returns the process's resident memory in bytes, or 0 when the status file can't be read or has
// no VmRSS line, as for a process that has ended.
std::uint64_t working_set(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::uint64_t kib = 0;
        // Skips the six characters of "VmRSS:"; the conversion passes over the blanks itself. A
        // value of 2048 kB gives 2097152 bytes, and text that doesn't parse leaves 0.
        std::sscanf(line.c_str() + 6, "%lu", &kib);
        return kib * 1024;
    }
    return 0;
}

// How long readiness waits for the output reader to take in what the server wrote before it answered.
constexpr int kCatchUpLooks = 500;
// 500 looks, 2 ms apart, make up the limit of one second.
constexpr auto kCatchUpInterval = std::chrono::milliseconds(2);

// Reads the whole log; a file that can't be opened gives empty text and so false. Because
// rotate_server_log truncates the file when it opens it, lines of the role's previous server don't
// count here.
bool log_says_on_cpu(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text.find(kOnCpuLine) != std::string::npos;
}

// What wait_until_ready needs of a spawned server. It is passed by value so that it lives in the
// coroutine's own frame while the wait is suspended.
struct Spawned {
    StartServer request;
    std::shared_ptr<proc_guard::Process> process;
    std::shared_ptr<LogTail> tail;
    fs::path log_path;
    std::uint16_t port = 0;
    std::string key;
    std::uint32_t context = 0;
    bool vision = false;
    // Size of the model file in bytes, 0 when it couldn't be read; it is the upper end of the
    // reported progress.
    std::uint64_t total = 0;
    std::uint64_t generation = 0;
};

std::string text(std::string_view s) {
    return std::string(s);
}

// Ends a failed start's process before its sentence is returned.
boost::asio::awaitable<Result<RunningServer>> fail_after_kill(framework::Runtime& threads,
                                                              std::shared_ptr<proc_guard::Process> process,
                                                              std::string sentence) {
    auto reap = [&process] { kill_and_reap(*process); };
    co_await threads.blocking(reap);
    co_return fail(std::move(sentence));
}

boost::asio::awaitable<Result<RunningServer>> wait_until_ready(Runtime& runtime, framework::Runtime& threads,
                                                               Spawned s, LoadProgressSink progress) {
    const auto& waits = runtime.options().server_waits;
    const auto deadline = std::chrono::steady_clock::now() + waits.ready;
    std::uint64_t peak = 0;
    const std::string role = s.request.role;
    for (;;) {
        // The exit check opens each pass, so a child that died is reported with its exit detail at
        // once instead of being polled until the deadline.
        if (auto status = s.process->try_wait()) {
            co_await catch_up_with_output(threads, s.tail);
            // An exit code is passed on only if no signal ended the process. A sentence found for
            // that code takes precedence over one drawn from the log tail.
            if (auto loader = spawn_error_message(status->signal == 0 ? std::optional<int>(status->code)
                                                                      : std::nullopt))
                co_return fail(std::move(*loader));
            co_return fail(explain_engine_failure(*s.tail, "The model server",
                                                  fmt::format("exited ({})", exit_detail(*status))));
        }
        // Looked at once per pass, so a start can overrun the limit by the health request and the
        // pause of the pass before.
        if (std::chrono::steady_clock::now() > deadline) {
            std::string sentence =
                explain_engine_failure(*s.tail, "The model server", "did not become ready in time");
            co_return co_await fail_after_kill(threads, s.process, std::move(sentence));
        }
        // An early look without the lock, which ends a stopped or replaced start before its model
        // has finished loading. The look that decides about registration is the one under the lock
        // below.
        if (!runtime.start_is_current(role, s.generation)) {
            std::string sentence =
                runtime.stopped_since(role, s.generation) ? text(kStoppedBeforeReady) : text(kReplaced);
            co_return co_await fail_after_kill(threads, s.process, std::move(sentence));
        }
        http::Request health;
        health.url = fmt::format("http://127.0.0.1:{}/health", s.port);
        health.headers.push_back({"Authorization", auth_header(s.key), true});
        health.limits.total = waits.health;
        auto answer = co_await runtime.http().fetch(std::move(health));
        // A failed fetch or another status just means not ready yet: the loop reports progress and
        // tries again.
        if (answer && answer->head.status == 200) {
            // The server wrote its loading lines before it answered.
            co_await catch_up_with_output(threads, s.tail);
            const bool on_cpu = log_says_on_cpu(s.log_path);
            auto guard = co_await runtime.servers_lock().lock();
            // Looks again because the role may have been stopped or started anew during the awaits
            // above. Under the lock this fits with stop_model, which marks the starts first and
            // reads the table second: either the mark is seen here, or the entry is found there.
            if (!runtime.start_is_current(role, s.generation)) {
                // Read before the kill suspends this coroutine, so the sentence gives the reason
                // that held when the start was rejected.
                const bool stopped = runtime.stopped_since(role, s.generation);
                auto reap = [&process = s.process] { kill_and_reap(*process); };
                co_await threads.blocking(reap);
                guard.release();
                co_return fail(text(stopped ? kStoppedBeforeReady : kReplaced));
            }
            // The empty optional is the entry's mlx_model, which makes set_request_model leave
            // chat bodies for this server unchanged.
            ServerEntry entry{s.process, s.request.model_id, s.key, std::nullopt, s.tail, s.context,
                              s.port,    s.vision,           on_cpu};
            runtime.servers()[role] = std::move(entry);
            guard.release();
            co_return RunningServer{role, s.request.model_id, s.port, s.context, s.vision, on_cpu};
        }
        // Memory stands in for loading progress. The peak keeps the figure from falling when
        // resident memory shrinks, and the total caps it because a process holds more than its
        // model: with a total of 4 GiB, readings of 3, 2 and 5 GiB report 3, 3 and 4.
        peak = std::max(peak, working_set(s.process->id()));
        if (progress)
            progress(ServerLoadProgress{role, s.request.model_id, std::min(peak, s.total), s.total});
        co_await threads.sleep_for(waits.poll);
    }
}

}  // namespace

void kill_and_reap(proc_guard::Process& process) {
    // The whole group first: once the leader is reaped its number, and so the group's, may be reused.
    if (!process.try_wait()) {
        ::killpg(process.id(), SIGKILL);
        // Signals the leader by itself too, so it still ends if no group was found under its
        // number.
        process.send_signal(SIGKILL);
    }
    process.wait();
}

std::shared_ptr<LogTail> rotate_server_log(UniqueFd stdout_pipe, UniqueFd stderr_pipe, const fs::path& path) {
    std::error_code ec;
    // Errors from here to the rename are passed over: a missing folder or a missing earlier log
    // must not keep a server from starting.
    fs::create_directories(path.parent_path(), ec);
    fs::path old = path;
    // Turns "chat-a-server.log" into "chat-a-server.old.log", the second name remove_server_logs
    // deletes. The rename replaces an older file of that name, so one earlier log is kept.
    old.replace_extension("old.log");
    fs::rename(path, old, ec);
    std::shared_ptr<std::FILE> log(std::fopen(path.c_str(), "wb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    // After a failed open the pointer is empty, which the readers test before writing; they then
    // feed the tail alone.
    if (!log.get()) log.reset();
    auto tail = std::make_shared<LogTail>();
    // Every pipe is watched before any reader starts, so a look at the tail never misses one.
    std::vector<std::pair<UniqueFd, std::size_t>> readers;
    for (UniqueFd* pipe : {&stdout_pipe, &stderr_pipe}) {
        if (!*pipe) continue;
        // The tail gets a descriptor of its own for the same pipe, because the original moves into
        // the reader, which closes it when it ends. Close-on-exec keeps the duplicate from being
        // inherited by child processes started later.
        const std::size_t watch = tail->watch_pipe(UniqueFd(::fcntl(pipe->get(), F_DUPFD_CLOEXEC, 0)));
        readers.emplace_back(std::move(*pipe), watch);
    }
    // The threads are detached, so they own all they use: the pipe by move, the log and tail by
    // shared pointer. The file closes when its last holder lets go.
    for (auto& reader : readers)
        std::thread([pipe = std::move(reader.first), watch = reader.second, log, tail]() mutable {
            velmoran::threads::enter("server output");
            read_server_output(std::move(pipe), watch, log, tail);
        }).detach();
    return tail;
}

// Waits on the blocking pool, a second at the most, until the output reader has taken in everything the
// server wrote so far: the log must hold a server's last lines before they explain how it ended or tell
// where its model went.
// The job captures by reference, as every job handed to the blocking pool from a coroutine here: g++ 12
// destroys a job's by-value captures twice across the co_await (a copied shared_ptr then drops its count
// twice and frees what others still hold).
boost::asio::awaitable<void> catch_up_with_output(framework::Runtime& threads,
                                                  const std::shared_ptr<LogTail>& tail) {
    auto catch_up = [&tail] {
        // Looks before it sleeps, so nothing is waited for when the readers are already done.
        // Running out of looks is no error; the caller goes on with what has arrived.
        for (auto i = 0; i < kCatchUpLooks && !tail->caught_up(); ++i)
            std::this_thread::sleep_for(kCatchUpInterval);
    };
    co_await threads.blocking(catch_up);
}

// The role becomes part of a log file name, hence the check on what follows the five characters of
// "chat-".
bool valid_role(std::string_view role) {
    if (role == "autocomplete") return true;
    return role.starts_with("chat-") && models::safe_name(role.substr(5));
}

// Compares total memory with two limits. For a 10 GiB model they are 10 + 14 = 24 GiB and, on the
// cpu backend, 10 + 10 + 6 = 26 GiB, so a 25 GiB machine gets just "--no-repack". A total of 0, as
// when total_memory fails, lies below both.
std::vector<std::string> memory_flags(std::string_view backend, std::uint64_t model_size,
                                      std::uint64_t total) {
    std::vector<std::string> flags;
    if (total < add_saturating(model_size, kRoomBesideModel))
        flags.insert(flags.end(), {"--ctx-checkpoints", "4", "--cache-ram", "0"});
    if (backend == "cpu" && total < add_saturating(add_saturating(model_size, model_size), kRoomForRepack))
        flags.push_back("--no-repack");
    return flags;
}

std::uint64_t total_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    const std::uint64_t units = info.totalram;
    // A unit of 0 is taken as 1, which also keeps the division below from dividing by zero.
    const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    // Checks by division before multiplying, so an overflowing product becomes the maximum instead
    // of wrapping.
    return units > std::numeric_limits<std::uint64_t>::max() / unit
               ? std::numeric_limits<std::uint64_t>::max()
               : units * unit;
}

boost::asio::awaitable<Result<RunningServer>> start_server(Runtime& runtime, framework::Runtime& threads,
                                                           const models::ModelDirs& dirs, StartServer request,
                                                           std::string file, LoadProgressSink progress) {
    // The checks from here to the vision add-on all come before stop_server, so a request refused
    // by one of them leaves the role's present server running.
    if (!valid_role(request.role) || !is_known_backend(request.backend))
        co_return fail("invalid server request");
    auto model = models::find_model_file(dirs, request.model_id, file);
    if (!model) co_return fail("The model file wasn't found; download it first");
    auto port = local_api::free_port();
    if (!port) co_return fail(std::move(port.error()));
    std::string key = random_key();
    // Out-of-range sizes are corrected, not refused: 0 becomes 512 and 200000 becomes 131072. The
    // corrected value is also the one reported back.
    const std::uint32_t context = std::clamp(request.context_size, kMinContext, kMaxContext);
    // The MLX engine exists only on Apple Silicon (mlx::is_ready never holds here), so an MLX server is
    // never started; the role's server stays as it is.
    if (request.mlx) co_return fail("The MLX engine isn't installed yet");
    auto exe = engine_exe(runtime.runtime_dir(), request.backend);
    if (!exe) co_return fail("The llama.cpp engine isn't installed yet");
    std::error_code ec;
    std::uint64_t size = fs::file_size(*model, ec);
    // An unreadable size doesn't stop the start; progress then shows 0 of 0, and memory_flags
    // compares with its fixed margins alone.
    if (ec) size = 0;

    std::vector<std::string> args{"-m",         model->string(),
                                  "--host",     "127.0.0.1",
                                  "--port",     std::to_string(*port),
                                  "-c",         std::to_string(context),
                                  "--alias",    request.model_id,
                                  "--no-webui", "--no-slots",
                                  "-np",        "1"};
    bool vision = false;
    if (request.mmproj) {
        // The add-on is looked up under an id of its own, the model's id with ".vision" appended.
        auto addon =
            models::find_model_file(dirs, fmt::format("{}.vision", request.model_id), *request.mmproj);
        if (!addon) co_return fail("The model's image add-on wasn't found; download it first");
        args.insert(args.end(),
                    {"--mmproj", addon->string(), "-b", "2048", "-ub", "2048", "--image-max-tokens", "560"});
        vision = true;
    }
    if (request.role == "autocomplete") args.insert(args.end(), {"-ub", "1024", "-b", "1024"});
    if (request.speculate) args.insert(args.end(), {"--spec-type", "ngram-mod"});
    args.insert(args.end(), {"--cache-reuse", "256"});
    const std::uint64_t memory = runtime.options().total_memory.value_or(total_memory());
    for (auto& flag : memory_flags(request.backend, size, memory))
        args.push_back(std::move(flag));

    // Taken before the first co_await, so that a stop or a newer start arriving while the old
    // server is being ended is noticed by wait_until_ready.
    const std::uint64_t generation = runtime.begin_start(request.role, request.model_id);
    // However the start ends, it no longer loads anything that a model's removal must stop.
    struct EndStart {
        Runtime& runtime;
        // A copy, because request is moved into Spawned before the destructor runs.
        std::string role;
        std::uint64_t generation;
        // Runs on each return below, a failed spawn included. After a successful start the table
        // entry already exists by then, so there is no gap in which stop_model could find neither
        // a start nor a server.
        ~EndStart() { runtime.end_start(role, generation); }
    } end_start{runtime, request.role, generation};
    // Waits until the old process is gone, so the role doesn't hold two models in memory at once.
    co_await stop_server(runtime, threads, request.role);
    provide_crt(*exe, runtime.options().crt_folder);

    proc_guard::Command command =
        engine_command(*exe, engine_build_dir(runtime.runtime_dir(), request.backend), std::move(args));
    // The key reaches the child through its environment, so it doesn't show in the process's
    // argument list. Health checks and chat requests send the same key as a bearer token.
    command.env["LLAMA_API_KEY"] = key;
    command.stdin_mode = proc_guard::Stdio::Null;
    // Standard output is discarded and standard error piped, which is why rotate_server_log gets
    // an empty first pipe below.
    command.stdout_mode = proc_guard::Stdio::Null;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    auto child = proc_guard::spawn_guarded(std::move(command));
    // The old server has already been stopped here, so a failed spawn leaves the role without one.
    if (!child)
        co_return fail(engine_blocked_message("The model server could not be started", child.error()));

    Spawned s;
    s.log_path = runtime.logs_dir() / fmt::format("{}-server.log", request.role);
    s.tail = rotate_server_log(UniqueFd(), std::move(child->stderr_pipe), s.log_path);
    s.process = child->process;
    s.port = *port;
    s.key = std::move(key);
    s.context = context;
    s.vision = vision;
    s.total = size;
    s.generation = generation;
    // Moved last, since the log path above still reads request.role.
    s.request = std::move(request);
    co_return co_await wait_until_ready(runtime, threads, std::move(s), std::move(progress));
}

boost::asio::awaitable<std::vector<RunningServer>> list_servers(Runtime& runtime,
                                                                framework::Runtime& threads) {
    auto guard = co_await runtime.servers_lock().lock();
    std::vector<RunningServer> out;
    auto& table = runtime.servers();
    for (auto it = table.begin(); it != table.end();) {
        // A child that has exited is dropped while listing. erase returns the next entry, so the
        // iterator is advanced by hand only for servers that stay.
        if (it->second.child->try_wait()) {
            it = table.erase(it);
            continue;
        }
        const ServerEntry& e = it->second;
        out.push_back({it->first, e.model_id, e.port, e.context_size, e.vision, e.on_cpu});
        ++it;
    }
    co_return out;
}

boost::asio::awaitable<void> stop_server(Runtime& runtime, framework::Runtime& threads, std::string role) {
    auto guard = co_await runtime.servers_lock().lock();
    auto at = runtime.servers().find(role);
    if (at == runtime.servers().end()) co_return;
    // Keeps the process object alive after its entry is erased. The lock is held until the kill is
    // finished, so whoever takes it next finds neither the entry nor the process.
    auto process = at->second.child;
    runtime.servers().erase(at);
    auto reap = [&process] { kill_and_reap(*process); };
    co_await threads.blocking(reap);
}

boost::asio::awaitable<void> stop_model(Runtime& runtime, framework::Runtime& threads, std::string model_id) {
    // The loading starts first: one that turns ready meanwhile then finds itself stopped when it comes to
    // register, instead of entering the table after the look below.
    runtime.stop_starts_of_model(model_id);
    // Works from a copied list, because list_servers gives the lock back and stop_server takes it
    // anew for each role.
    auto listed = co_await list_servers(runtime, threads);
    for (auto& server : listed) {
        if (server.model_id != model_id) continue;
        std::string role = std::move(server.role);
        co_await stop_server(runtime, threads, std::move(role));
    }
}

void remove_server_logs(Runtime& runtime, std::string_view role) {
    std::error_code ignored;
    fs::remove(runtime.logs_dir() / fmt::format("{}-server.log", role), ignored);
    fs::remove(runtime.logs_dir() / fmt::format("{}-server.old.log", role), ignored);
}

void stop_all(Runtime& runtime) {
    // The exit path runs on a plain thread, so it takes the table's lock by trying; the exit step's
    // deadline bounds the wait should a stop or start hold it for long.
    std::optional<AsyncMutex::Guard> guard;
    while (!(guard = runtime.servers_lock().try_lock()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto taken = std::move(runtime.servers());
    // A moved-from container is left in an unspecified state, so it is cleared explicitly to be
    // surely empty.
    runtime.servers().clear();
    for (auto& [role, entry] : taken)
        kill_and_reap(*entry.child);
}

boost::asio::awaitable<std::optional<std::string>> stopped_server_message(Runtime& runtime,
                                                                          framework::Runtime& threads,
                                                                          std::string role) {
    const auto& waits = runtime.options().server_waits;
    // Looks repeatedly because a broken connection can be noticed shortly before the process
    // counts as exited. The inner block frees the lock before each pause; three looks mean two
    // pauses.
    for (int look = 0; look < waits.stopped_looks; ++look) {
        {
            auto guard = co_await runtime.servers_lock().lock();
            auto at = runtime.servers().find(role);
            if (at == runtime.servers().end()) co_return std::nullopt;
            if (auto status = at->second.child->try_wait()) {
                std::string sentence =
                    explain_engine_failure(*at->second.log_tail, "The model server",
                                           fmt::format("stopped while answering ({})", exit_detail(*status)));
                // Dropping the entry means the sentence is given once; a later call for the role
                // finds nothing and returns none.
                runtime.servers().erase(at);
                co_return sentence + " Load the model again to continue.";
            }
        }
        // No wait after the last look: the caller answers at once with its own sentence.
        if (look + 1 < waits.stopped_looks) co_await threads.sleep_for(waits.stopped_look);
    }
    co_return std::nullopt;
}

void set_request_model(const std::optional<std::pair<bool, std::string>>& mlx_model, json::Value& body) {
    if (!mlx_model || !body.is_object()) return;
    // The flag chooses between the two changes: true writes the paired name as "model", false
    // removes the member.
    if (mlx_model->first)
        body.as_object().set("model", json::Value(mlx_model->second));
    else
        body.as_object().erase("model");
}

std::string answer_error_detail(std::string_view text) {
    // {"error":{"message":"x"}} yields "x". JSON without a string there, like text that isn't
    // JSON, falls through to the cut below.
    if (auto parsed = json::parse(text)) {
        const json::Value* error = parsed->get("error");
        const json::Value* message = error ? error->get("message") : nullptr;
        if (message && message->is_string()) return message->as_string();
    }
    // Characters, not bytes: a cut inside a character would leave half of one.
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < kDetailCharacters; ++count) {
        // Steps over one leading byte and then its continuation bytes, those of the form 10xxxxxx.
        // The two bytes C3 A9 thus count as one character, and 300 such characters keep 600 bytes.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::string(text.substr(0, at));
}

boost::asio::awaitable<Result<void>> local_chat(Runtime& runtime, framework::Runtime& threads,
                                                CancelRegistry& cancels, std::string request_id,
                                                std::string role, json::Value body,
                                                framework::Channel channel) {
    auto registered = cancels.register_request(request_id);
    if (!registered) co_return fail(std::move(registered.error()));
    const CancelRegistry::Registration registration = std::move(*registered);
    FinishOnReturn finish{cancels, registration};
    const StopSignal& stop = registration.signal;
    // A cancelled chat ends as a success without a message, here and at the later checks, so the
    // user's own stop is not shown as a failure.
    if (stop.stopped()) co_return Result<void>{};

    std::uint16_t port = 0;
    std::string key;
    std::optional<std::pair<bool, std::string>> mlx_model;
    {
        // Copies what the request needs and frees the lock at the end of the block, so a long
        // answer doesn't hold up starts and stops. The server may therefore end meanwhile, which
        // the failure paths below look into.
        auto guard = co_await runtime.servers_lock().lock();
        auto at = runtime.servers().find(role);
        if (at == runtime.servers().end()) co_return fail(text(kNoServer));
        port = at->second.port;
        key = at->second.key;
        mlx_model = at->second.mlx_model;
    }
    set_request_model(mlx_model, body);

    http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
    request.headers.push_back({"Authorization", auth_header(key), true});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_text(body);
    std::optional<StopSignal> watched = stop;
    http::RedirectPolicy policy;
    auto opened = co_await runtime.http().open(std::move(request), std::move(policy), std::move(watched));
    if (!opened) {
        // Cancellation is ruled out first; otherwise a stopped request would be reported as a
        // server that isn't responding.
        if (opened.error().cancelled() || stop.should_stop()) co_return Result<void>{};
        auto message = co_await stopped_server_message(runtime, threads, role);
        co_return fail(message ? std::move(*message) : text(kNotResponding));
    }
    std::shared_ptr<http::Transfer> transfer = std::move(*opened);
    // A stop can arrive just as the transfer opens. Nothing reads the body on this path, so the
    // transfer is cancelled here.
    if (stop.should_stop()) {
        transfer->cancel();
        co_return Result<void>{};
    }
    if (!transfer->head().success()) {
        const int status = transfer->head().status;
        // A cancel while the error body is read ends the transfer, and with it the read.
        auto subscription = stop.on_stop([transfer] { transfer->cancel(); });
        // pop blocks until an item arrives, so the loop runs on the blocking pool.
        auto read_all = [&transfer] {
            std::string bytes;
            for (;;) {
                ByteStreamItem item = transfer->body().pop();
                if (auto* chunk = std::get_if<ByteChunk>(&item)) {
                    bytes += chunk->bytes;
                    continue;
                }
                // A broken stream discards the partial body, leaving the detail empty; a normal
                // end returns all that was collected.
                if (std::holds_alternative<StreamError>(item)) bytes.clear();
                return bytes;
            }
        };
        std::string bytes = co_await threads.blocking(read_all);
        if (stop.should_stop()) co_return Result<void>{};
        co_return fail("Chat request failed (HTTP {}): {}", status, answer_error_detail(utf8::lossy(bytes)));
    }
    auto relayed = co_await relay::stream_to_channel(transfer->body(), stop, channel);
    if (relayed) co_return Result<void>{};
    // A server that dies while answering first shows up as a broken relay, so its exit sentence is
    // preferred and the relay's own error is used when it is still running.
    auto message = co_await stopped_server_message(runtime, threads, role);
    co_return fail(message ? std::move(*message) : std::move(relayed.error().message));
}

}  // namespace velmoran::runtime
