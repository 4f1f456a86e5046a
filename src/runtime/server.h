// server.h: model servers, one per role: starting one (checks, its command line, its log, the
// wait until it answers its health check), listing and stopping them, the sentence for one that died,
// and local chat, which forwards a chat body to a role's server and relays the answer.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "framework/channel.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "json/value.h"
#include "proc/guard.h"
#include "relay/cancel_registry.h"
#include "runtime/mlx.h"
#include "runtime/model_folders.h"
#include "runtime/runtime.h"

namespace velmoran::runtime {

inline constexpr std::uint32_t kMinContext = 512;
inline constexpr std::uint32_t kMaxContext = 131072;
// The one line of a server's log that says model weights went to the CPU.
inline constexpr std::string_view kOnCpuLine = "tensor overrides to CPU";

struct StartServer {
    std::string role;
    std::string model_id;
    std::string backend;
    std::uint32_t context_size = 0;
    std::optional<std::string> mmproj;
    std::optional<mlx::Kind> mlx;
    bool speculate = false;
};

struct RunningServer {
    std::string role;
    std::string model_id;
    std::uint16_t port = 0;
    std::uint32_t context_size = 0;
    bool vision = false;
    bool on_cpu = false;
};

struct ServerLoadProgress {
    std::string role;
    std::string model_id;
    std::uint64_t loaded_bytes = 0;
    std::uint64_t total_bytes = 0;
};

using LoadProgressSink = std::function<void(const ServerLoadProgress&)>;

// "autocomplete", or "chat-" and a safe name.
bool valid_role(std::string_view role);

// Extra arguments for a machine with less memory than the model comfortably needs.
std::vector<std::string> memory_flags(std::string_view backend, std::uint64_t model_size,
                                      std::uint64_t total_memory);
// The machine's physical memory in bytes.
std::uint64_t total_memory();

// The whole start: the checks and their sentences, the role's old server stopped, the new one spawned,
// its log kept, the wait with "server-progress" through `progress`, and the registration.
boost::asio::awaitable<Result<RunningServer>> start_server(Runtime& runtime, framework::Runtime& threads,
                                                           const models::ModelDirs& dirs, StartServer request,
                                                           std::string file, LoadProgressSink progress);

// The running servers; those whose process has ended are dropped from the table.
boost::asio::awaitable<std::vector<RunningServer>> list_servers(Runtime& runtime,
                                                                framework::Runtime& threads);
// Stops the role's server, if any, and waits until its process is gone. A start still loading the role
// goes on unless a stop generation was taken first, as server_stop does.
boost::asio::awaitable<void> stop_server(Runtime& runtime, framework::Runtime& threads, std::string role);
// Stops every server of the model, each awaited before the next, and makes each start still loading it
// give up with "The model was stopped before it was ready."; servers of other models go on.
boost::asio::awaitable<void> stop_model(Runtime& runtime, framework::Runtime& threads, std::string model_id);
// Removes the role's two log files ("{role}-server.log", then "{role}-server.old.log") from the log
// folder; a file that is missing or can't be removed is passed over.
void remove_server_logs(Runtime& runtime, std::string_view role);
// Every server ended and reaped; blocks (the exit path).
void stop_all(Runtime& runtime);
// For a role whose server has exited: its sentence, the entry dropped; none while it still runs.
boost::asio::awaitable<std::optional<std::string>> stopped_server_message(Runtime& runtime,
                                                                          framework::Runtime& threads,
                                                                          std::string role);

// Ends an engine child and its process group and reaps it. Blocks: call it on a blocking thread.
void kill_and_reap(proc_guard::Process& process);

// A server's log capture: creates the log's folder if needed, keeps the previous log as
// "<name>.old.log", starts the log anew and reads each given pipe (standard output, standard error; an
// empty one is passed over) on a thread of its own, line by line and without terminal escapes, into the
// file and into the returned tail of the newest 40 lines. A log that can't be written still has its tail.
std::shared_ptr<LogTail> rotate_server_log(UniqueFd stdout_pipe, UniqueFd stderr_pipe,
                                           const std::filesystem::path& path);

// Waits on the blocking pool, a second at the most, until the output readers have taken in everything
// the server wrote so far: the tail must hold a server's last lines before they explain how it ended.
boost::asio::awaitable<void> catch_up_with_output(framework::Runtime& threads,
                                                  const std::shared_ptr<LogTail>& tail);

// Sets or removes the body's "model" for an MLX server; a llama-server's body stays as it is.
void set_request_model(const std::optional<std::pair<bool, std::string>>& mlx_model, json::Value& body);

// The detail of a failed chat answer: its "/error/message", else its first 300 characters.
std::string answer_error_detail(std::string_view text);

// Forwards `body` to the role's server and relays the answer to `channel` until it ends or is cancelled.
boost::asio::awaitable<Result<void>> local_chat(Runtime& runtime, framework::Runtime& threads,
                                                CancelRegistry& cancels, std::string request_id,
                                                std::string role, json::Value body,
                                                framework::Channel channel);

}  // namespace velmoran::runtime

template <>
struct velmoran::json::Describe<velmoran::runtime::StartServer> {
    using T = velmoran::runtime::StartServer;
    static constexpr auto record =
        json::record<T>("StartServer", json::field("role", &T::role), json::field("modelId", &T::model_id),
                        json::field("backend", &T::backend), json::field("contextSize", &T::context_size),
                        json::defaulted("mmproj", &T::mmproj), json::defaulted("mlx", &T::mlx),
                        json::defaulted("speculate", &T::speculate));
};

template <>
struct velmoran::json::Describe<velmoran::runtime::RunningServer> {
    using T = velmoran::runtime::RunningServer;
    static constexpr auto record =
        json::record<T>("RunningServer", json::field("role", &T::role), json::field("modelId", &T::model_id),
                        json::field("port", &T::port), json::field("contextSize", &T::context_size),
                        json::field("vision", &T::vision), json::field("onCpu", &T::on_cpu));
};

template <>
struct velmoran::json::Describe<velmoran::runtime::ServerLoadProgress> {
    using T = velmoran::runtime::ServerLoadProgress;
    static constexpr auto record = json::record<T>(
        "ServerLoadProgress", json::field("role", &T::role), json::field("modelId", &T::model_id),
        json::field("loadedBytes", &T::loaded_bytes), json::field("totalBytes", &T::total_bytes));
};
