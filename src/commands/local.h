// local.h (commands): the model server and local chat commands. Each reads its arguments and runs the
// runtime's operation of the same name; the work lives in the runtime.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <vector>

#include "cancel_registry.h"
#include "commands/command.h"
#include "error.h"
#include "framework/channel.h"
#include "json/value.h"
#include "models.h"
#include "runtime_server.h"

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

inline constexpr std::array kLocalCommands{
    task_command<"server_start", &server_start, "app", "dirs", "runtime", "request", "file">(),
    task_command<"servers_list", &servers_list, "app", "runtime">(),
    task_command<"server_stop", &server_stop, "app", "runtime", "role">(),
    task_command<"local_chat", &local_chat, "app", "runtime", "cancels", "requestId", "role", "body",
                 "onChunk">(),
    sync_command<"local_chat_cancel", &local_chat_cancel, "cancels", "requestId">(),
};

}  // namespace velmoran::commands::local
