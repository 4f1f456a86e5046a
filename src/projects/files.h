// files.h: reading one project file as text and listing a project folder, with the rules other project
// walks share: the skipped folders, the secret-file names and the content hash.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "projects/walk.h"

namespace velmoran::project_changes {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits: the hash an edit sends back as the file's
// expected state.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmoran::project_changes

namespace velmoran::projects {

// Dependency, build and tool folders: listed, never entered. Compared byte for byte with one name.
inline constexpr std::array<std::string_view, 16> SKIPPED_FOLDERS{
    ".git",  "node_modules", "dist",        "build",  "out",      "target", "vendor",  ".next",
    ".venv", "venv",         "__pycache__", ".cache", "coverage", ".idea",  ".gradle", "Pods"};

bool is_skipped_folder(std::string_view name);

// Names that may hold passwords or keys (the last path component only).
bool is_secret_file(std::string_view name);

// A whole file is read up to this size; the assistant searches larger ones.
inline constexpr std::uint64_t kReadLimit = 1 << 20;
// A zero byte this early marks a binary file; later ones are text (U+0000).
inline constexpr std::size_t kSniffBytes = 8192;
inline constexpr std::size_t kListLimit = 2000;

struct FileContent {
    std::string path;
    std::string text;
    std::uint64_t bytes = 0;
    std::string hash;
    bool bom = false;
};

// The text without a leading byte-order mark, or nothing when the bytes are not strict UTF-8 text.
std::optional<std::string> decode_text(std::string_view bytes);

// One project file as text; the error sentence names the file by its quoted project-relative path.
Result<FileContent> read_file(const std::filesystem::path& project, std::string_view requested,
                              bool allow_secret);

struct ListEntry {
    std::string path;
    bool dir = false;
    std::optional<std::uint64_t> size;
    std::optional<bool> skipped;  // only ever true: the key is left out otherwise
};

struct FolderListing {
    std::vector<ListEntry> entries;
    bool truncated = false;
};

// Whether the listing keeps a walk entry.
bool list_filter(const WalkEntry& entry);

// The entries below `folder` (a resolved folder of `project`), at most kListLimit.
FolderListing list_folder(const std::filesystem::path& project, const std::filesystem::path& folder,
                          std::optional<std::size_t> depth);

// The quoted project-relative path that starts every sentence about a project file.
std::string quoted_path(std::string_view relative);

}  // namespace velmoran::projects
