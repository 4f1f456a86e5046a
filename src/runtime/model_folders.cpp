/*
 * Finds, lists, describes and deletes local models, working straight from the disk with no cached
 * state, so each call sees the folders as they are. model_roots builds the list of roots once; the
 * other operations take that list and an id, and an id must pass safe_name before it is joined to
 * a root. Listing goes from scan to read_model_folder to read_files, where the name rules decide
 * which files count. Lookups search the app root first and then the further roots in order, while
 * saving and deleting touch the app root alone.
 */
#include "runtime/model_folders.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::models {

namespace {

// The storage folder of the editor extension whose models are listed; the build decides it.
#ifndef VELMORAN_MODELS_EXTENSION_FOLDER
#define VELMORAN_MODELS_EXTENSION_FOLDER ""
#endif
constexpr std::string_view kExtensionFolder = VELMORAN_MODELS_EXTENSION_FOLDER;

// The editors whose extension storage may hold models, in the order they are searched.
constexpr std::string_view kEditors[] = {"Antigravity IDE", "Code", "Cursor", "VSCodium"};
constexpr std::string_view kPartSuffix = ".part";
// A safetensors file needs a real name before its extension: "x.safetensors" is the shortest.
constexpr std::size_t kMinSafetensorsName = 12;

// Spelled out as ranges because isalnum depends on the locale and is undefined for negative char
// values, which the bytes of non-ASCII names can be.
bool ascii_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// The entries of a folder as (name, listed size); none when it can't be listed.
struct Listed {
    std::string name;
    std::uint64_t size = 0;
};

// The size stays 0 for anything that isn't a regular file or whose size can't be read; such an
// entry is still listed, so callers see its name.
std::optional<std::vector<Listed>> list_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<Listed> out;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        Listed entry{it->path().filename().native(), 0};
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) entry.size = size;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // links followed
}

// Gives null for a missing, oversized or unparsable description, so a bad one never keeps the
// model itself out of the list. Testing for a regular file first avoids opening something like a
// pipe, which could block, and the size is tested before any text is read.
json::Value read_description(const fs::path& folder) {
    const fs::path path = folder / kDescriptionName;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return nullptr;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxDescriptionBytes) return nullptr;
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) return nullptr;
    auto parsed = json::parse(text);
    if (!parsed) return nullptr;
    return std::move(*parsed);
}

// One model folder's listed files, or none when the folder must not be listed at all.
std::optional<std::vector<ModelFileInfo>> read_files(const fs::path& folder, ModelSource source) {
    auto entries = list_folder(folder);
    if (!entries) return std::nullopt;
    const bool safetensors = is_safetensors_folder(folder);
    auto counts = [&](std::string_view name) {
        return is_model_file(name) || (safetensors && is_side_file(name));
    };
    std::vector<ModelFileInfo> files;
    for (auto& entry : *entries) {
        std::string_view name = entry.name;
        if (name.ends_with(kPartSuffix)) {
            // Another app's unfinished download is not a model we could use.
            if (source != ModelSource::App) return std::nullopt;
            name.remove_suffix(kPartSuffix.size());
            if (counts(name)) files.push_back({std::string(name), entry.size, true});
        } else if (counts(name)) {
            files.push_back({std::move(entry.name), entry.size, false});
        }
    }
    return files;
}

bool any_partial(const ModelEntry& entry) {
    return std::any_of(entry.files.begin(), entry.files.end(),
                       [](const ModelFileInfo& f) { return f.partial; });
}

// Writes all of `text` to `fd`; the error number on failure.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

ModelDirs model_roots(const fs::path& data_dir, const fs::path& config_dir,
                      std::string_view extension_folder) {
    // Only paths are computed here; a root that doesn't exist is harmless, since scanning it gives
    // no models. The order of extra matters: the released app's folder comes before the editors',
    // so its copy of a model wins.
    ModelDirs dirs;
    dirs.app = data_dir / "models";
    const fs::path last = data_dir.filename();
    const fs::path parent = data_dir.parent_path();
    // A development or test build reads the released app's models too; the released one is that app.
    if (!last.empty() && last.native() != VELMORAN_APP_ID && !parent.empty() && parent != data_dir)
        dirs.extra.emplace_back(parent / VELMORAN_APP_ID / "models", ModelSource::MainApp);
    if (!extension_folder.empty() && !config_dir.empty()) {
        for (std::string_view editor : kEditors)
            dirs.extra.emplace_back(
                config_dir / editor / "User" / "globalStorage" / extension_folder / "models",
                ModelSource::Extension);
    }
    return dirs;
}

ModelDirs model_roots(const fs::path& data_dir) {
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME, as the XDG rules ask. With neither
    // usable the path stays empty and no editor folders are searched.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = fs::path(home) / ".config";
    return model_roots(data_dir, config, kExtensionFolder);
}

// Keeps a joined path inside its root: a slash is not an accepted byte, and refusing a leading dot
// rules out "." and ".." as well as hidden names. A name of exactly 100 bytes still passes; spaces
// and non-ASCII letters do not.
bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), ascii_name_byte);
}

// Accepts "a.gguf" and "ggml-a.bin", but not "a.bin", which lacks the prefix, nor ".gguf", which
// safe_name refuses for its leading dot. The endings are case-sensitive, so "a.GGUF" fails.
bool is_model_file(std::string_view name) {
    if (!safe_name(name)) return false;
    if (name.ends_with(".gguf")) return true;
    if (name.size() >= kMinSafetensorsName && name.ends_with(".safetensors")) return true;
    return name.starts_with("ggml-") && name.ends_with(".bin");
}

bool is_side_file(std::string_view name) {
    if (!safe_name(name)) return false;
    // The description is this program's own record and not part of the model, so it is neither
    // listed nor found as a side file.
    if (name.ends_with(".json")) return name != kDescriptionName;
    return name.ends_with(".jinja") || name.ends_with(".model") || name.ends_with(".tiktoken") ||
           name == "merges.txt" || name == "vocab.txt";
}

// Needs both a config and at least one weights file. Unfinished ".part" names count too, so a
// folder is recognised while its download is still running and its side files are listed from then
// on.
bool is_safetensors_folder(const fs::path& folder) {
    auto entries = list_folder(folder);
    if (!entries) return false;
    bool config = false;
    bool weights = false;
    for (const auto& e : *entries) {
        std::string_view name = e.name;
        config = config || name == "config.json" || name == "config.json.part";
        weights = weights || name.ends_with(".safetensors") || name.ends_with(".safetensors.part");
    }
    return config && weights;
}

std::vector<ModelEntry> read_model_folder(const fs::path& root, ModelSource source) {
    std::vector<ModelEntry> out;
    auto entries = list_folder(root);
    if (!entries) return out;
    for (auto& entry : *entries) {
        if (!safe_name(entry.name)) continue;
        const fs::path folder = root / entry.name;
        if (!is_folder(folder)) continue;
        auto files = read_files(folder, source);
        // A folder without a single counted file is no model and is left out, even if it holds a
        // description.
        if (!files || files->empty()) continue;
        // Directory iteration has no defined order, so sorting keeps the list stable from scan to
        // scan. The comparison is by bytes, which puts "B" before "a".
        std::sort(files->begin(), files->end(),
                  [](const ModelFileInfo& a, const ModelFileInfo& b) { return a.name < b.name; });
        // The name can be moved away because the folder path was already built from it.
        out.push_back({std::move(entry.name), source, std::move(*files), read_description(folder)});
    }
    std::sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
    return out;
}

std::vector<ModelEntry> scan(const ModelDirs& dirs) {
    std::vector<ModelEntry> result = read_model_folder(dirs.app, ModelSource::App);
    for (const auto& [root, source] : dirs.extra) {
        for (auto& entry : read_model_folder(root, source)) {
            // Only an app copy that is still downloading lets another copy of the model show beside it.
            const bool hidden = std::any_of(result.begin(), result.end(), [&](const ModelEntry& held) {
                // Example: the app's copy of "m" is partial, and both the released app and an
                // editor have "m". The released app's copy is added beside the partial one, and
                // then hides the editor's copy.
                return held.id == entry.id && (held.source != ModelSource::App || !any_partial(held));
            });
            if (!hidden) result.push_back(std::move(entry));
        }
    }
    return result;
}

Result<void> save_description(const ModelDirs& dirs, std::string_view id, const json::Value& info) {
    if (!safe_name(id)) return fail("invalid model id");
    const std::string text = json::to_pretty_text(info);
    if (text.size() > kMaxDescriptionBytes) return fail("model description too large");
    const fs::path folder = dirs.app / id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Could not create the model folder: {}", os_error_text(ec.value()));

    // The new text goes to a hidden file beside the old one, which it replaces only once it is complete:
    // a full disk or a crash mid-write keeps the previous description whole.
    std::string temp = (folder / ".model.json.XXXXXX").native();
    // mkstemp fills in the X's in place, so temp holds the real name afterwards. It must be in the
    // same folder because rename can't cross file systems. Its leading dot fails safe_name, so a
    // leftover is never listed as a model file.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail("Could not save the model description: {}", os_error_text(errno));
    int error = write_all(fd, text);
    // Synced before the rename, so the new name can't come to stand for data that has not reached
    // the disk. Each step runs only if the previous ones succeeded, except close, which must run
    // anyway; the first error is the one reported.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), (folder / kDescriptionName).c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return fail("Could not save the model description: {}", os_error_text(error));
    }
    return {};
}

// An unfinished file is never returned: asking for "x.gguf.part" fails the name rules, and asking
// for "x.gguf" while only the part file exists moves on to the next root.
std::optional<fs::path> find_model_file(const ModelDirs& dirs, std::string_view id, std::string_view file) {
    if (!safe_name(id)) return std::nullopt;
    const bool model_file = is_model_file(file);
    if (!model_file && !is_side_file(file)) return std::nullopt;
    auto look = [&](const fs::path& root) -> std::optional<fs::path> {
        const fs::path folder = root / id;
        // Model files skip this test, which would read the whole folder; it is made per root, as
        // the same id may be a safetensors folder in one and not in another.
        if (!model_file && !is_safetensors_folder(folder)) return std::nullopt;
        fs::path path = folder / file;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path;
        return std::nullopt;
    };
    if (auto found = look(dirs.app)) return found;
    for (const auto& [root, source] : dirs.extra)
        if (auto found = look(root)) return found;
    return std::nullopt;
}

Result<void> delete_model_folder(const ModelDirs& dirs, std::string_view id) {
    if (!safe_name(id)) return fail("invalid model id");
    const fs::path folder = dirs.app / id;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as present and
    // gets removed. A folder that is already gone is a success, which makes deleting twice
    // harmless.
    const auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status)) return {};
    // remove_all unlinks symbolic links themselves and never descends through them.
    fs::remove_all(folder, ec);
    if (ec) return fail("Could not delete the model: {}", os_error_text(ec.value()));
    return {};
}

}  // namespace velmoran::models
