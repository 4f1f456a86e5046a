// runtime.h: the local model runtime's one state: its folders, its HTTP client, the lock that lets one
// engine install run at a time, the table of running model servers and their start generations, and
// the settings that say where engines come from and how long each step may take.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/unique_fd.h"
#include "http/client.h"
#include "proc/guard.h"
#include "runtime/catalogue.h"
#include "runtime/mlx.h"

namespace velmoran::runtime {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

// How long each step of an engine install may wait. Tests shorten them; nothing else changes them.
struct Limits {
    Millis head = std::chrono::seconds(60);   // from sending the request until the answer's head
    Millis chunk = std::chrono::seconds(60);  // between two pieces of an archive, so a slow download lives
    Millis check = std::chrono::seconds(30);  // the whole "--version" run of a fresh engine
};

// Where engines come from and what the runtime's client trusts. The app uses built_in(); tests and the
// benchmark point it at their own mirror and catalogue.
struct Options {
    Catalogue catalogue;
    // Archives are fetched from <mirror_base>/<tag>/<name>.
    std::string mirror_base;
    // PEM certificates trusted beside the system's, and names connected to fixed addresses.
    std::string extra_ca_pem;
    std::vector<http::HostPin> pins;
    Limits limits;
    // The installation's own C runtime files copied beside an engine; none when it ships none.
    std::optional<fs::path> crt_folder;
    // How a model server start and the stopped-server check wait. Tests shorten them.
    struct ServerWaits {
        Millis poll = std::chrono::milliseconds(250);
        Millis health = std::chrono::seconds(2);
        Millis ready = std::chrono::seconds(180);
        Millis stopped_look = std::chrono::milliseconds(200);
        int stopped_looks = 10;
    } server_waits;
    // The machine's memory as the memory flags see it; none: what the system reports.
    std::optional<std::uint64_t> total_memory;
    // Model files come from this site only (and from the preview-decoder prefix below).
    std::string hf_host = "huggingface.co";
    // The one address prefix, besides the site, that a model file with a digest may come from. Empty
    // here: nothing matches it; built_in() takes the one this build was made with.
    std::string preview_prefix;
    // How a model download waits. Tests shorten them.
    struct DownloadWaits {
        Millis piece = std::chrono::milliseconds(500);  // between two looks at pause and cancel
        Millis stall = std::chrono::seconds(60);        // without any data before the download fails
        // How a model deletion waits for the model's cancelled download to end: polls on the app's clock.
        Millis delete_poll = std::chrono::milliseconds(100);
        int delete_polls = 50;
    } download_waits;
    // The GGUF header fetch's client limits.
    struct HeaderLimits {
        Millis connect = std::chrono::seconds(15);
        Millis total = std::chrono::seconds(45);
    } header_limits;
    // Called on the hashing thread just before a finished file's digest is computed; tests hold it there.
    std::function<void()> before_digest;

    // The compiled-in catalogue and mirror, and the "crt" folder beside the executable.
    static Options built_in(const std::optional<fs::path>& resource_dir);
};

// The most recent output lines of one server, oldest first. Shared by the server's output readers and
// its table entry; the failure texts read it.
class LogTail {
public:
    static constexpr std::size_t kMaxLines = 40;

    void push(std::string line);
    // A copy of the lines; none when a holder failed while holding them.
    std::optional<std::vector<std::string>> lines();

    // How many output pipes (standard output and standard error) one tail can watch.
    static constexpr std::size_t kMaxPipes = 2;

    // Whether the output readers have taken in everything written to their pipes before this call:
    // nothing waits in any pipe and each reader is waiting for more (or has ended). True without one.
    bool caught_up() const;
    // For a reader, before it starts: a duplicate of its pipe's read end to look into; gives the number
    // by which the reader reports its state around each read. At most kMaxPipes pipes.
    std::size_t watch_pipe(UniqueFd probe);
    void set_reader_waiting(std::size_t pipe, bool waiting) { pipes_[pipe].waiting.store(waiting); }

private:
    struct PipeWatch {
        UniqueFd probe;
        std::atomic<bool> waiting{true};
    };
    Guarded<std::deque<std::string>> lines_;
    std::array<PipeWatch, kMaxPipes> pipes_;
    std::size_t watched_ = 0;
};

// One running model server in the table.
struct ServerEntry {
    std::shared_ptr<proc_guard::Process> child;
    std::string model_id;
    std::string key;  // sent as "Bearer <key>"; 48 lower-case hex digits
    // An MLX server's kind (true: vision) and model folder; none for a llama-server.
    std::optional<std::pair<bool, std::string>> mlx_model;
    std::shared_ptr<LogTail> log_tail;
    std::uint32_t context_size = 0;
    std::uint16_t port = 0;
    bool vision = false;
    bool on_cpu = false;
};

class Runtime {
public:
    // Computes the folders (<data>/runtime, <data>/logs, the MLX folder) without creating them and
    // builds the client: user agent "Velmoran (desktop assistant)", 20 s to connect, no overall limit.
    // A client that can't be built fails with "http client", which ends start-up.
    static Result<std::shared_ptr<Runtime>> create(const fs::path& data_dir, Options options);

    const fs::path& runtime_dir() const { return runtime_dir_; }
    const fs::path& logs_dir() const { return logs_dir_; }
    http::Client& http() { return *http_; }
    const Options& options() const { return options_; }

    // Held by an engine install from its second look for the engine to its last event.
    AsyncMutex& install_lock() { return install_lock_; }

    // The MLX environment's folder (<runtime>/mlx-<tag>) and its preparation lock.
    mlx::Mlx& mlx() { return mlx_; }

    // The server table, by role; touch it only while holding servers_lock(), also across the wait
    // for a stopped server's process.
    AsyncMutex& servers_lock() { return servers_lock_; }
    std::unordered_map<std::string, ServerEntry>& servers() { return servers_; }

    // The role's next start generation: 1 for the first start of the role in this run.
    std::uint64_t next_generation(std::string_view role);
    // Whether `generation` is still the role's latest start.
    bool start_is_current(std::string_view role, std::uint64_t generation);
    // Takes the role's next generation for a stop, so a start still loading gives up; true afterwards
    // while no newer start of the role came.
    void take_stop_generation(std::string_view role);
    bool stopped_since(std::string_view role, std::uint64_t generation);

    // A start of `role` takes its generation here and is pending, with the model it loads, until
    // end_start; a later start of the role replaces the record.
    std::uint64_t begin_start(std::string_view role, std::string_view model_id);
    void end_start(std::string_view role, std::uint64_t generation);
    // Takes a stop generation for each role whose current start is still loading `model_id`, as a stop of
    // the role does, and returns those roles: a model about to be removed must not come back loaded.
    std::vector<std::string> stop_starts_of_model(std::string_view model_id);

    Runtime(fs::path runtime_dir, fs::path logs_dir, std::shared_ptr<http::Client> http, Options options);

private:
    fs::path runtime_dir_;
    fs::path logs_dir_;
    std::shared_ptr<http::Client> http_;
    Options options_;
    AsyncMutex install_lock_;
    mlx::Mlx mlx_;
    AsyncMutex servers_lock_;
    std::unordered_map<std::string, ServerEntry> servers_;
    // A plain mutex held for one map access; a failed holder leaves numbers that are still usable.
    std::mutex generations_mutex_;
    std::unordered_map<std::string, std::uint64_t> generations_;
    std::unordered_map<std::string, std::uint64_t> stop_generations_;  // the latest taken by a stop
    struct PendingStart {
        std::uint64_t generation = 0;
        std::string model_id;
    };
    std::unordered_map<std::string, PendingStart> pending_starts_;  // by role, until the start ends
};

// 24 bytes from the system's secure generator as 48 lower-case hex digits: one per server start.
std::string random_key();

// Kills the model and image servers that an earlier run left behind: processes whose executable lies
// inside `runtime_dir`. Returns how many were killed.
std::size_t kill_orphan_servers(const fs::path& runtime_dir);

// Prunes old engine builds of `runtime_dir` on a detached thread of its own and returns at once.
// Fails with "failed to spawn thread" when the thread can't be started.
Result<void> spawn_engine_cleanup(fs::path runtime_dir);

}  // namespace velmoran::runtime
