#include "commands/models.h"

#include <memory>
#include <utility>

namespace velmoran::commands::models {

void start_model_dirs(framework::App& app) {
    app.manage(
        std::make_shared<velmoran::models::ModelDirs>(velmoran::models::model_roots(app.paths().data_dir)));
}

std::vector<velmoran::models::ModelEntry> models_scan(velmoran::models::ModelDirs& dirs) {
    return velmoran::models::scan(dirs);
}

Result<void> model_save_info(velmoran::models::ModelDirs& dirs, std::string model_id, json::Value info) {
    return velmoran::models::save_description(dirs, model_id, info);
}

}  // namespace velmoran::commands::models
