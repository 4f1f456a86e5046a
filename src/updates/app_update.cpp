#include "updates/app_update.h"

#include <system_error>

#include "json/reader.h"

namespace velmoran::app_update {

namespace fs = std::filesystem;

namespace {

// The updater's entry of the plugin table; none when the settings hold none.
std::optional<json::Value> updater_entry(const framework::App& app) {
    const auto* settings = app.state<UpdaterSettings>();
    const std::string text =
        settings ? settings->plugin_settings : std::string(framework::config::kPluginSettings);
    auto table = json::parse(text);
    if (!table || !table->is_object()) return std::nullopt;
    const json::Value* updater = table->as_object().find("updater");
    if (!updater || !updater->is_object()) return std::nullopt;
    return *updater;
}

}  // namespace

Result<std::string> updater_endpoint(const framework::App& app) {
    auto updater = updater_entry(app);
    const json::Value* endpoints = updater ? updater->as_object().find("endpoints") : nullptr;
    if (!endpoints || !endpoints->is_array() || endpoints->as_array().empty() ||
        !endpoints->as_array().front().is_string())
        return fail("This build has no updater endpoint.");
    return endpoints->as_array().front().as_string();
}

Result<std::string> updater_pubkey(const framework::App& app) {
    auto updater = updater_entry(app);
    const json::Value* key = updater ? updater->as_object().find("pubkey") : nullptr;
    if (!key || !key->is_string() || key->as_string().empty()) return fail("This build has no updater key.");
    return key->as_string();
}

std::optional<fs::path> bundle_of_executable(const fs::path& executable) {
    fs::path folder = executable;
    for (int level = 0; level < 3; ++level) {
        if (!folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
    if (!folder.has_relative_path() || folder.extension() != ".app") return std::nullopt;
    return folder;
}

std::optional<fs::path> bundle_path() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return std::nullopt;
    return bundle_of_executable(executable);
}

void clean_update_folders(const fs::path& bundle) {
    std::error_code ec;
    fs::remove_all(bundle / kStagingName, ec);
    if (fs::is_directory(bundle / kContentsName, ec)) fs::remove_all(bundle / kHoldingName, ec);
}

}  // namespace velmoran::app_update
