// model_folders.h: the folders local models live in, the name rules every model operation applies, the scan
// that lists them, their "model.json" descriptions, and finding or removing one model's files.
//
// A model is a folder named by its id directly below a root. The app's own root (<data>/models) is the
// only one ever written; the others (the released app's folder seen from a development build, and an
// editor extension's model folders) are read as they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace velmoran::models {

namespace fs = std::filesystem;

// A description larger than this is neither written nor read back: it is the frontend's small record,
// and a scan must not read a stray huge file for every model.
inline constexpr std::size_t kMaxDescriptionBytes = 262'144;
inline constexpr std::size_t kMaxNameBytes = 100;
inline constexpr std::string_view kDescriptionName = "model.json";

enum class ModelSource { App, Extension, MainApp };

// The managed state `dirs`: fixed at start-up.
struct ModelDirs {
    fs::path app;
    std::vector<std::pair<fs::path, ModelSource>> extra;  // read-only, in search order
};

struct ModelFileInfo {
    std::string name;
    std::uint64_t size_bytes = 0;
    bool partial = false;  // an unfinished download: `name` is the final name, the size what arrived
};

struct ModelEntry {
    std::string id;
    ModelSource source = ModelSource::App;
    std::vector<ModelFileInfo> files;
    json::Value info;  // "model.json", or null
};

// The roots for the data folder `data_dir`. `config_dir` is the desktop's configuration folder
// ($XDG_CONFIG_HOME, by default ~/.config), where the editors keep their storage; `extension_folder` is
// the storage folder name of the editor extension whose models are read, empty for none.
ModelDirs model_roots(const fs::path& data_dir, const fs::path& config_dir,
                      std::string_view extension_folder);
// The same with the session's configuration folder and the extension folder this build was made with.
ModelDirs model_roots(const fs::path& data_dir);

bool safe_name(std::string_view name);
bool is_model_file(std::string_view name);
bool is_side_file(std::string_view name);
bool is_safetensors_folder(const fs::path& folder);

// One root's models, sorted by id; an unreadable root gives none.
std::vector<ModelEntry> read_model_folder(const fs::path& root, ModelSource source);
// Every root's models: the app's first, then each further root's that no finished app copy (and no
// earlier root) already lists.
std::vector<ModelEntry> scan(const ModelDirs& dirs);

// Writes `info` as the model's "model.json" in the app root, replacing the old one only once the new
// one is wholly on disk.
Result<void> save_description(const ModelDirs& dirs, std::string_view id, const json::Value& info);

// The path of one file of a model in the first root that has it; side files only in safetensors folders.
std::optional<fs::path> find_model_file(const ModelDirs& dirs, std::string_view id, std::string_view file);

// Removes the model's folder from the app root (never from another root); links inside are removed,
// not followed.
Result<void> delete_model_folder(const ModelDirs& dirs, std::string_view id);

}  // namespace velmoran::models

template <>
struct velmoran::json::Describe<velmoran::models::ModelSource> {
    using S = velmoran::models::ModelSource;
    static constexpr auto enumeration =
        json::enumeration<S>("ModelSource", json::unit("app", S::App), json::unit("extension", S::Extension),
                             json::unit("mainApp", S::MainApp));
};

template <>
struct velmoran::json::Describe<velmoran::models::ModelFileInfo> {
    using T = velmoran::models::ModelFileInfo;
    static constexpr auto record =
        json::record<T>("ModelFileInfo", json::field("name", &T::name),
                        json::field("sizeBytes", &T::size_bytes), json::field("partial", &T::partial));
};

template <>
struct velmoran::json::Describe<velmoran::models::ModelEntry> {
    using T = velmoran::models::ModelEntry;
    static constexpr auto record =
        json::record<T>("ModelEntry", json::field("id", &T::id), json::field("source", &T::source),
                        json::field("files", &T::files), json::field("info", &T::info));
};
