// imagegen.h (commands): the image engine's install and server commands, and the setup step that
// creates their `engine` state. `image_engine_ensure` announces "image-engine-progress" as it goes.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>

#include "base/error.h"
#include "commands/command.h"
#include "imagegen/engine.h"
#include "imagegen/install.h"
#include "imagegen/server.h"
#include "runtime/model_folders.h"

namespace velmoran::commands::imagegen {

// Creates the `engine` state from the data folder and the `runtime` state, which must exist already.
Result<void> start_image_engine(framework::App& app, velmoran::imagegen::ServerWaits waits);

boost::asio::awaitable<Result<void>> image_engine_ensure(framework::App& app,
                                                         velmoran::imagegen::ImageEngine& engine,
                                                         std::string backend);
boost::asio::awaitable<Result<void>> image_server_start(framework::App& app,
                                                        velmoran::models::ModelDirs& dirs,
                                                        velmoran::imagegen::ImageEngine& engine,
                                                        velmoran::imagegen::StartImageServer request);
boost::asio::awaitable<void> image_server_stop(framework::App& app, velmoran::imagegen::ImageEngine& engine);
boost::asio::awaitable<std::optional<std::string>> image_server_running(
    velmoran::imagegen::ImageEngine& engine);

inline constexpr std::array kImageCommands{
    task_command<"image_engine_ensure", &image_engine_ensure, "app", "engine", "backend">(),
    task_command<"image_server_start", &image_server_start, "app", "dirs", "engine", "request">(),
    task_command<"image_server_stop", &image_server_stop, "app", "engine">(),
    task_command<"image_server_running", &image_server_running, "engine">(),
};

}  // namespace velmoran::commands::imagegen
