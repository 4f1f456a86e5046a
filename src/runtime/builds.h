// builds.h: installed engine builds on disk. A build of one backend lives in
// <runtime>/b12110/<backend>/ and counts as installed only once its "ready-signed" marker exists; the
// image engine's builds sit beside it under <runtime>/sd-<tag>/<backend>/. Older builds of either
// engine are pruned once their replacement is installed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace velmoran::runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kEngineExeName = "llama-server";
inline constexpr std::string_view kReadyMarkerName = "ready-signed";
// How many folder levels below its build folder the engine may lie.
inline constexpr int kEngineSearchDepth = 4;

// <runtime_dir>/b12110/<backend>
fs::path engine_build_dir(const fs::path& runtime_dir, std::string_view backend);
// <runtime_dir>/b12110/<backend>/ready-signed (joining only).
fs::path engine_ready_marker(const fs::path& runtime_dir, std::string_view backend);

// The installed engine of a backend: none unless the marker is a regular file, else the first
// "llama-server" of the build folder.
std::optional<fs::path> engine_exe(const fs::path& runtime_dir, std::string_view backend);

// The first regular file called `name` at most `depth` folder levels below `folder`: the folder's own
// files first, then its subfolders one by one in listing order. Links are never followed; unreadable
// folders and entries count as absent.
std::optional<fs::path> find_file_in_tree(const fs::path& folder, std::string_view name, int depth);

using BuildNumberRule = std::function<std::optional<std::uint32_t>(std::string_view folder_name)>;

// Removes, in every folder of `runtime_dir` whose build number (by `rule`) is lower than that of
// `current_name`, each backend that the current build has installed, then the old folder if that left
// it empty. Never fails; file-system errors are ignored.
void prune_build_folders(const fs::path& runtime_dir, std::string_view current_name,
                         const BuildNumberRule& rule);

// Both engines' older builds: the llama.cpp builds, then the image engine's.
void prune_old_engines(const fs::path& runtime_dir);

}  // namespace velmoran::runtime
