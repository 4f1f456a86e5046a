#include "runtime/builds.h"

#include <string>
#include <system_error>
#include <vector>

#include "runtime/catalogue.h"
#include "runtime/imagegen_build.h"

namespace velmoran::runtime {

namespace {

// One folder's entries in listing order, as far as they could be read; none when it can't be listed.
// The type is the entry's own: a link is a link, never what it points to.
struct Entry {
    fs::path path;
    fs::file_type type;
};

std::optional<std::vector<Entry>> list_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) continue;
        entries.push_back({it->path(), status.type()});
    }
    return entries;
}

bool is_regular_file_here(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

fs::path engine_build_dir(const fs::path& runtime_dir, std::string_view backend) {
    return runtime_dir / kLlamaTag / backend;
}

fs::path engine_ready_marker(const fs::path& runtime_dir, std::string_view backend) {
    return engine_build_dir(runtime_dir, backend) / kReadyMarkerName;
}

std::optional<fs::path> engine_exe(const fs::path& runtime_dir, std::string_view backend) {
    if (!is_regular_file_here(engine_ready_marker(runtime_dir, backend))) return std::nullopt;
    return find_file_in_tree(engine_build_dir(runtime_dir, backend), kEngineExeName, kEngineSearchDepth);
}

std::optional<fs::path> find_file_in_tree(const fs::path& folder, std::string_view name, int depth) {
    // The folders still to search below each level, deepest level last: the walk of a recursive search
    // without recursion, since the tree comes out of a downloaded archive.
    struct Level {
        std::vector<fs::path> subfolders;
        std::size_t next = 0;
        int depth = 0;
    };
    std::vector<Level> levels;

    // Searches one folder's own files; keeps its subfolders for later when the depth allows.
    auto visit = [&](const fs::path& at, int at_depth) -> std::optional<fs::path> {
        auto entries = list_folder(at);
        if (!entries) return std::nullopt;
        for (const auto& entry : *entries)
            if (entry.type == fs::file_type::regular && entry.path.filename().native() == name)
                return entry.path;
        if (at_depth > 0) {
            Level level{{}, 0, at_depth - 1};
            for (auto& entry : *entries)
                if (entry.type == fs::file_type::directory) level.subfolders.push_back(std::move(entry.path));
            levels.push_back(std::move(level));
        }
        return std::nullopt;
    };

    if (auto found = visit(folder, depth)) return found;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.subfolders.size()) {
            levels.pop_back();
            continue;
        }
        fs::path next = level.subfolders[level.next++];
        if (auto found = visit(next, level.depth)) return found;
    }
    return std::nullopt;
}

void prune_build_folders(const fs::path& runtime_dir, std::string_view current_name,
                         const BuildNumberRule& rule) {
    const auto current = rule(current_name);
    if (!current) return;
    auto builds = list_folder(runtime_dir);
    if (!builds) return;
    for (const auto& build : *builds) {
        const auto number = rule(build.path.filename().native());
        if (!number || *number >= *current || build.type != fs::file_type::directory) continue;
        auto backends = list_folder(build.path);
        if (!backends) continue;
        for (const auto& backend : *backends) {
            // A working older engine stays until its replacement is complete.
            if (!is_regular_file_here(runtime_dir / current_name / backend.path.filename() /
                                      kReadyMarkerName))
                continue;
            std::error_code ignored;
            fs::remove_all(backend.path, ignored);
        }
        std::error_code ignored;
        fs::remove(build.path, ignored);  // only once nothing is left in it
    }
}

void prune_old_engines(const fs::path& runtime_dir) {
    prune_build_folders(runtime_dir, kLlamaTag, llama_build_number);
    prune_build_folders(runtime_dir, imagegen::kImageEngineFolder,
                        [](std::string_view name) { return imagegen::engine_build_number(name); });
}

}  // namespace velmoran::runtime
