#include "commands/local.h"

#include <utility>

namespace velmoran::commands::local {

namespace rt = velmoran::runtime;

boost::asio::awaitable<Result<RunningServer>> server_start(framework::App& app,
                                                           velmoran::models::ModelDirs& dirs,
                                                           Runtime& runtime, StartServer request,
                                                           std::string file) {
    // A named sink, not a temporary: g++ 12 destroys non-trivial temporaries of a co_await twice.
    rt::LoadProgressSink progress = [&app](const rt::ServerLoadProgress& payload) {
        (void)app.emit("server-progress", payload);
    };
    auto started = co_await rt::start_server(runtime, app.runtime(), dirs, std::move(request),
                                             std::move(file), std::move(progress));
    co_return started;
}

boost::asio::awaitable<std::vector<RunningServer>> servers_list(framework::App& app, Runtime& runtime) {
    auto listed = co_await rt::list_servers(runtime, app.runtime());
    co_return listed;
}

boost::asio::awaitable<void> server_stop(framework::App& app, Runtime& runtime, std::string role) {
    // The stop also ends a start of the role that is still loading: a stopped model must not come back.
    runtime.take_stop_generation(role);
    co_await rt::stop_server(runtime, app.runtime(), std::move(role));
}

boost::asio::awaitable<Result<void>> local_chat(framework::App& app, Runtime& runtime,
                                                CancelRegistry& cancels, std::string request_id,
                                                std::string role, json::Value body,
                                                framework::Channel on_chunk) {
    auto chatted = co_await rt::local_chat(runtime, app.runtime(), cancels, std::move(request_id),
                                           std::move(role), std::move(body), std::move(on_chunk));
    co_return chatted;
}

void local_chat_cancel(CancelRegistry& cancels, std::string request_id) {
    cancels.cancel(request_id);
}

}  // namespace velmoran::commands::local
