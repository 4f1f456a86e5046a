// local.h (commands): the model server and local chat commands, the hardware probe and the storage
// usage. Each reads its arguments and runs the operation of the same name; the server and chat work
// lives in the runtime, the probe in its own module, and the storage walk here.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "commands/models.h"
#include "framework/call.h"
#include "framework/channel.h"
#include "json/value.h"
#include "relay/cancel_registry.h"
#include "runtime/probe.h"
#include "runtime/server.h"

namespace velmoran::commands::local {

using velmoran::runtime::RunningServer;
using velmoran::runtime::Runtime;
using velmoran::runtime::StartServer;

boost::asio::awaitable<Result<RunningServer>> server_start(framework::App& app,
                                                           velmoran::models::ModelDirs& dirs,
                                                           Runtime& runtime, StartServer request,
                                                           std::string file);
boost::asio::awaitable<std::vector<RunningServer>> servers_list(framework::App& app, Runtime& runtime);
boost::asio::awaitable<void> server_stop(framework::App& app, Runtime& runtime, std::string role);
boost::asio::awaitable<Result<void>> local_chat(framework::App& app, Runtime& runtime,
                                                CancelRegistry& cancels, std::string request_id,
                                                std::string role, json::Value body,
                                                framework::Channel on_chunk);
void local_chat_cancel(CancelRegistry& cancels, std::string request_id);

// Creates the models folder, then probes the hardware on the blocking pool.
boost::asio::awaitable<Result<velmoran::probe::HardwareProbe>> hardware_probe(
    framework::App& app, velmoran::models::ModelDirs& dirs);

// The first 2 MiB of a GGUF file on Hugging Face, as a binary reply.
boost::asio::awaitable<Result<framework::RawBytes>> hf_gguf_header(Runtime& runtime, framework::App& app,
                                                                   std::string repo, std::string path);

// The data folder's storage as [name, bytes] pairs, measured on the blocking pool.
boost::asio::awaitable<Result<json::Value>> storage_usage(framework::App& app);

// One pair per entry of `folder`, in listing order, except a folder named exactly "models": it gives
// one pair "models/<name>" per entry inside it, where it was met. A folder that can't be listed gives
// none. `folder` itself may be a link; no link inside it is followed. Names that are not UTF-8 are
// repaired. Blocking; never fails.
std::vector<std::pair<std::string, std::uint64_t>> measure_storage(const std::filesystem::path& folder);

// The bytes under `path`: a file's or link's own length (links are never followed), a folder's the sum
// of what lies inside it without the folders' own sizes. Whatever can't be read counts 0. Blocking.
std::uint64_t path_size(const std::filesystem::path& path);

inline constexpr std::array kLocalCommands{
    task_command<"server_start", &server_start, "app", "dirs", "runtime", "request", "file">(),
    task_command<"servers_list", &servers_list, "app", "runtime">(),
    task_command<"server_stop", &server_stop, "app", "runtime", "role">(),
    task_command<"local_chat", &local_chat, "app", "runtime", "cancels", "requestId", "role", "body",
                 "onChunk">(),
    sync_command<"local_chat_cancel", &local_chat_cancel, "cancels", "requestId">(),
    task_command<"hardware_probe", &hardware_probe, "app", "dirs">(),
    task_command<"storage_usage", &storage_usage, "app">(),
    task_command<"hf_gguf_header", &hf_gguf_header, "runtime", "app", "repo", "path">(),
};

}  // namespace velmoran::commands::local
