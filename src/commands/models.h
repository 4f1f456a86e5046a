// models.h (commands): the model folder commands and the setup step that creates their `dirs` state.
// Both commands answer on the IPC thread: they only read or write small files.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "json/value.h"
// The domain header by a path of its own: "models.h" here would be this file.
#include "runtime/model_folders.h"

namespace velmoran::commands::models {

// Creates the `dirs` state from the app's data folder.
void start_model_dirs(framework::App& app);

std::vector<velmoran::models::ModelEntry> models_scan(velmoran::models::ModelDirs& dirs);
Result<void> model_save_info(velmoran::models::ModelDirs& dirs, std::string model_id, json::Value info);

inline constexpr std::array kModelCommands{
    sync_command<"models_scan", &models_scan, "dirs">(),
    sync_command<"model_save_info", &model_save_info, "dirs", "modelId", "info">(),
};

}  // namespace velmoran::commands::models
