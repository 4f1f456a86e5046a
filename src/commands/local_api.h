// local_api.h (commands): the local API's seven commands, and the setup step that creates its state.
// `local_api_start` and `local_api_stop` reach the state through the application handle; the others
// name it as `api`. The answer lines pass through as opaque texts: only the relay reads them.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "local_api/local_api.h"

namespace velmoran::commands::local_api {

using velmoran::local_api::LocalApi;
using velmoran::local_api::LocalApiLogEntry;

// Creates the empty `api` state; nothing of the local API starts here.
void start_local_api(framework::App& app, velmoran::local_api::Waits waits = {},
                     velmoran::local_api::KeyStore keys = {});
boost::asio::awaitable<Result<std::uint16_t>> local_api_start(framework::App& app, std::uint16_t port,
                                                              bool cors);
// Also the exit's stop: the server is told to stop, waiting requests end, the discovery file goes.
void local_api_stop(framework::App& app);

inline constexpr std::array kLocalApiCommands{
    task_command<"local_api_start", &local_api_start, "app", "port", "cors">(),
    sync_command<"local_api_stop", &local_api_stop, "app">(),
    sync_command<"local_api_key", &velmoran::local_api::local_api_key, "api", "regenerate">(),
    sync_command<"local_api_send", &velmoran::local_api::local_api_send, "api", "id", "line">(),
    sync_command<"local_api_end", &velmoran::local_api::local_api_end, "api", "id">(),
    sync_command<"local_api_log", &velmoran::local_api::local_api_log, "api">(),
    sync_command<"local_api_log_clear", &velmoran::local_api::local_api_log_clear, "api">(),
};

}  // namespace velmoran::commands::local_api
