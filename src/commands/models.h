// models.h (commands): the model folder and model download commands, and the setup steps that create
// their `dirs` and `downloads` states. All but `model_delete` answer on the IPC thread: they read or
// write small files, or start or signal a download task and return.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "json/value.h"
// The domain header by a path of its own: "models.h" here would be this file.
#include "runtime/downloads.h"
#include "runtime/model_folders.h"
#include "runtime/runtime.h"

namespace velmoran::commands::models {

// Creates the `dirs` state from the app's data folder.
void start_model_dirs(framework::App& app);

// Creates the empty `downloads` state.
void start_downloads(framework::App& app);

std::vector<velmoran::models::ModelEntry> models_scan(velmoran::models::ModelDirs& dirs);
Result<void> model_save_info(velmoran::models::ModelDirs& dirs, std::string model_id, json::Value info);

// Checks the request and starts its download task, unless the model's download already runs.
Result<void> model_download(framework::App& app, velmoran::models::ModelDirs& dirs,
                            velmoran::runtime::Runtime& runtime, velmoran::models::Downloads& downloads,
                            velmoran::models::DownloadRequest request);
void model_pause(velmoran::models::Downloads& downloads, std::string model_id);
// Signals a running download to cancel; without one removes the model's folder at once.
Result<void> model_cancel(velmoran::models::ModelDirs& dirs, velmoran::models::Downloads& downloads,
                          std::string model_id);
// Stops the model's servers, removes its chat logs, cancels its download and removes its folder.
boost::asio::awaitable<Result<void>> model_delete(framework::App& app, velmoran::models::ModelDirs& dirs,
                                                  velmoran::runtime::Runtime& runtime,
                                                  velmoran::models::Downloads& downloads,
                                                  std::string model_id);

inline constexpr std::array kModelCommands{
    sync_command<"models_scan", &models_scan, "dirs">(),
    sync_command<"model_save_info", &model_save_info, "dirs", "modelId", "info">(),
    sync_command<"model_download", &model_download, "app", "dirs", "runtime", "downloads", "request">(),
    sync_command<"model_pause", &model_pause, "downloads", "modelId">(),
    sync_command<"model_cancel", &model_cancel, "dirs", "downloads", "modelId">(),
    task_command<"model_delete", &model_delete, "app", "dirs", "runtime", "downloads", "modelId">(),
};

}  // namespace velmoran::commands::models
