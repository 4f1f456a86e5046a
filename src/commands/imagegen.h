// imagegen.h (commands): the image engine's install and server commands, and the setup step that
// creates their `engine` state. `image_engine_ensure` announces "image-engine-progress" as it goes.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/command.h"
#include "imagegen/engine.h"
#include "imagegen/install.h"
#include "imagegen/jobs.h"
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

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

Task<velmoran::imagegen::ImageResult> image_generate(framework::App& app, velmoran::imagegen::ImageEngine& engine,
                                                     velmoran::imagegen::GenerateRequest request,
                                                     framework::Channel on_progress);
Task<velmoran::imagegen::VideoResult> video_generate(framework::App& app, velmoran::imagegen::ImageEngine& engine,
                                                     velmoran::imagegen::VideoRequest request,
                                                     framework::Channel on_progress);
// The picture's PNG bytes as the raw body; the new id.
Task<std::string> image_add(framework::App& app, velmoran::imagegen::ImageEngine& engine,
                            const framework::Request& request);
// The new PNG bytes as the raw body, the stored picture's id in the header "x-id".
Task<void> image_replace(framework::App& app, velmoran::imagegen::ImageEngine& engine,
                         const framework::Request& request);
Task<framework::RawBytes> image_file(framework::App& app, velmoran::imagegen::ImageEngine& engine, std::string id);
Task<framework::RawBytes> video_file(framework::App& app, velmoran::imagegen::ImageEngine& engine, std::string id);
// A save dialog, then a copy of the stored file where the user chose: false when nothing was chosen.
Task<bool> image_save(framework::App& app, velmoran::imagegen::ImageEngine& engine, std::string id,
                      std::string name);
Task<bool> video_save(framework::App& app, velmoran::imagegen::ImageEngine& engine, std::string id,
                      std::string name);

inline constexpr std::array kImageCommands{
    task_command<"image_engine_ensure", &image_engine_ensure, "app", "engine", "backend">(),
    task_command<"image_server_start", &image_server_start, "app", "dirs", "engine", "request">(),
    task_command<"image_server_stop", &image_server_stop, "app", "engine">(),
    task_command<"image_server_running", &image_server_running, "engine">(),
    task_command<"image_generate", &image_generate, "app", "engine", "request", "onProgress">(),
    task_command<"video_generate", &video_generate, "app", "engine", "request", "onProgress">(),
    task_command<"image_add", &image_add, "app", "engine", "request">(),
    task_command<"image_replace", &image_replace, "app", "engine", "request">(),
    task_command<"image_file", &image_file, "app", "engine", "id">(),
    task_command<"video_file", &video_file, "app", "engine", "id">(),
    task_command<"image_save", &image_save, "app", "engine", "id", "name">(),
    task_command<"video_save", &video_save, "app", "engine", "id", "name">(),
};

}  // namespace velmoran::commands::imagegen

namespace velmoran::commands::images {

// The file name a save dialog suggests for a picture called `name`: letters and digits of any script
// and "-" kept, every other run of characters one space, at most 60 characters, "picture" when nothing
// is left, then ".png".
std::string suggested_file_name(std::string_view name);

}  // namespace velmoran::commands::images
