// runtime.h (commands): the local model runtime's commands, and the setup step that creates their state.
// `runtime_ensure` installs the engine of a backend unless it is installed, announcing
// "runtime-progress" as it goes. `mlx_supported` and `mlx_ensure` answer for MLX models, which need a
// Mac: here the first says no and the second fails with the one closing "runtime-progress" event.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "runtime/mlx.h"
// The domain header by a name of its own: "runtime.h" here would be this file.
#include "runtime/install.h"

namespace velmoran::commands::runtime {

// Creates the `runtime` state from `options` (none: the built-in catalogue, mirror and limits). With
// `clean_up`, first kills the servers an earlier run left behind (logging how many) and starts the
// pruning of old engine builds, whose thread failing to start fails start-up.
Result<void> start_runtime(framework::App& app, const velmoran::runtime::Options* options, bool clean_up);

boost::asio::awaitable<Result<void>> runtime_ensure(framework::App& app, velmoran::runtime::Runtime& runtime,
                                                    std::string backend, std::vector<std::string> assets);

bool mlx_supported();
boost::asio::awaitable<Result<void>> mlx_ensure(framework::App& app, velmoran::runtime::Runtime& runtime,
                                                velmoran::mlx::Kind kind);

inline constexpr std::array kRuntimeCommands{
    task_command<"runtime_ensure", &runtime_ensure, "app", "runtime", "backend", "assets">(),
    sync_command<"mlx_supported", &mlx_supported>(),
    task_command<"mlx_ensure", &mlx_ensure, "app", "runtime", "kind">(),
};

}  // namespace velmoran::commands::runtime
