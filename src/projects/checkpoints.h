// checkpoints.h: the checkpoint store. Each applied set of AI file changes leaves a folder
// checkpoints/{project id}/{checkpoint id} in the data folder with "manifest.json" (the steps the changes
// took) and "blobs" (copies of the files they overwrote, moved or deleted). Each project keeps its 30
// newest checkpoints.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"

namespace velmoran::project_changes {

namespace fs = std::filesystem;

struct Step {
    std::string path;                   // project-relative, "/"-joined
    std::optional<std::string> before{};  // blob name of the bytes the file had; none: no file was there
    std::optional<std::string> after{};   // SHA-256 hex of what the step wrote; none: it left no file
    bool createdDir = false;
    bool trashedDir = false;
};

struct Manifest {
    std::vector<Step> steps;
    bool undone = false;
};

inline constexpr std::size_t kKeptCheckpoints = 30;
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kBlobsName = "blobs";

// data/checkpoints/{id}; "Unknown project." for an id that is not ASCII letters and digits.
Result<fs::path> checkpoints_dir(const fs::path& data_dir, std::string_view project_id);

// {checkpoints}/{id}; "Unknown checkpoint." for an id that is not ASCII letters, digits and "-".
Result<fs::path> checkpoint_dir(const fs::path& checkpoints, std::string_view checkpoint_id);

// The id of a checkpoint made at `now_ms`: 13 or more zero-padded decimal digits, "-", 8 hex digits.
std::string checkpoint_id(std::int64_t now_ms);

struct NewCheckpoint {
    std::string id;
    fs::path dir;
    fs::path blobs;
};

// Makes {checkpoints}/{new id}/blobs; "The checkpoint couldn't be saved: {error}" (the folder removed).
Result<NewCheckpoint> new_checkpoint(const fs::path& checkpoints, std::int64_t now_ms);

// Copies the regular file at `full` to {blobs}/{step count} with the system's copy and its mode; none
// when no regular file is there. "The checkpoint couldn't be saved: {error}".
Result<std::optional<std::string>> save_blob(const fs::path& blobs, const fs::path& full,
                                             std::size_t step_count);

// One createdDir step per folder, in the order given.
void created_dir_steps(const fs::path& project, const std::vector<fs::path>& folders, std::vector<Step>& steps);

// The manifest file's text: two-space indent, no final newline.
std::string manifest_text(const Manifest& manifest);

// Writes "manifest.json" through "manifest.json.tmp"; the error is the system's text.
Result<void> write_manifest(const fs::path& checkpoint, const Manifest& manifest);

// Removes the oldest checkpoint folders beyond the 30 newest; never fails.
void prune_checkpoints(const fs::path& checkpoints);

}  // namespace velmoran::project_changes

namespace velmoran::json {

template <>
struct Describe<project_changes::Step> {
    using T = project_changes::Step;
    static constexpr auto record = json::record<T>(
        "Step", json::field("path", &T::path), json::defaulted("before", &T::before, json::omit_none),
        json::defaulted("after", &T::after, json::omit_none),
        json::defaulted("createdDir", &T::createdDir, json::omit_if([](bool v) { return !v; })),
        json::defaulted("trashedDir", &T::trashedDir, json::omit_if([](bool v) { return !v; })));
};

template <>
struct Describe<project_changes::Manifest> {
    using T = project_changes::Manifest;
    static constexpr auto record = json::record<T>("Manifest", json::field("steps", &T::steps),
                                                   json::defaulted("undone", &T::undone));
};

}  // namespace velmoran::json
