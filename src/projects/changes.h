// changes.h: AI file changes. A list of changes is tested against the disk as the assistant saw it,
// applied with a checkpoint that can undo it, and undone on request; one path's state is told on its
// own. The write-path rule, the fingerprint, the atomic writer and the step reverter are shared with the
// checkpoint store and the test copies.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "projects/checkpoints.h"
#include "projects/files.h"
#include "projects/trash.h"

namespace velmoran::project_changes {

namespace fs = std::filesystem;

struct Write {
    std::string path;
    std::string text;
    std::optional<std::string> expected;  // none: the file must not exist yet
};
struct Folder {
    std::string path;
};
struct Move {
    std::string from;
    std::string to;
    std::string expected;
};
struct Delete {
    std::string path;
    std::optional<std::string> expected;  // none: a folder is deleted
};
using Change = std::variant<Write, Folder, Move, Delete>;

struct Conflict {
    std::string path;  // as the change sent it
    std::string reason;
};

struct ApplyResult {
    std::optional<std::string> checkpoint;
    std::vector<Conflict> conflicts;
};

struct PathStat {
    bool dir = false;
    std::uint64_t size = 0;
    std::optional<std::string> hash;
};

struct UndoResult {
    bool done = false;
    std::vector<Conflict> conflicts;
    std::vector<std::string> notes;
};

inline constexpr std::size_t kMaxChanges = 200;
inline constexpr std::uint64_t kMaxTextBytes = 2 * 1024 * 1024;

// What an apply needs besides the paths: the clock for checkpoint ids and the Trash.
struct Env {
    std::function<std::int64_t()> now_ms;
    Trash* trash = nullptr;
};

// Where a change may write `path`: its full path inside `project` (canonical), or the sentence that
// refuses it. Nothing under Git's own folder, however it is reached.
Result<fs::path> resolve_write_path(const fs::path& project, std::string_view path);

// "folder" for a folder (links followed), the SHA-256 hex of a regular file's bytes, or none (nothing
// there, unreadable, or no regular file: a FIFO or device is never opened for a blocking read).
std::optional<std::string> fingerprint(const fs::path& full);

// The SHA-256 hex of a regular file, read in pieces; "\"{path}\" can't be read: {error}".
Result<std::string> hash_file(const fs::path& full);

// Where the bytes of an atomic write come from: called with a sink until it answers done or an error.
using ByteSource = std::function<Result<void>(const std::function<Result<void>(std::string_view)>& sink)>;

struct WriteOptions {
    // The mode of a file that did not exist before (a replaced file keeps its own mode).
    std::optional<mode_t> new_file_mode;
};

// Writes the file through a temporary file in its folder, flushed and renamed into place; answers the
// folders that had to be made, parent first.
Result<std::vector<fs::path>> write_atomically(const fs::path& full, std::string_view bytes,
                                               const WriteOptions& options = {});
Result<std::vector<fs::path>> write_atomically(const fs::path& full, const ByteSource& source,
                                               const WriteOptions& options = {});

Result<ApplyResult> apply_changes(const fs::path& project, const fs::path& checkpoints,
                                  const std::vector<Change>& changes, const Env& env);

// Reverts the steps last to first; answers the notes, or the first failure.
Result<std::vector<std::string>> revert_steps(const fs::path& project, const std::vector<Step>& steps,
                                              const fs::path& blobs, Trash& trash);

Result<std::optional<PathStat>> stat_path(const fs::path& project, std::string_view path);

Result<UndoResult> undo_checkpoint(const fs::path& project, const fs::path& checkpoint, bool force,
                                   Trash& trash);

}  // namespace velmoran::project_changes

namespace velmoran::json {

template <>
struct Describe<project_changes::Change> {
    using W = project_changes::Write;
    using F = project_changes::Folder;
    using M = project_changes::Move;
    using D = project_changes::Delete;
    static constexpr auto enumeration = json::tagged<project_changes::Change>(
        "Change", "kind",
        json::struct_variant<W>("write", "Write", json::field("path", &W::path), json::field("text", &W::text),
                                json::field("expected", &W::expected, json::omit_none)),
        json::struct_variant<F>("folder", "Folder", json::field("path", &F::path)),
        json::struct_variant<M>("move", "Move", json::field("from", &M::from), json::field("to", &M::to),
                                json::field("expected", &M::expected)),
        json::struct_variant<D>("delete", "Delete", json::field("path", &D::path),
                                json::field("expected", &D::expected, json::omit_none)));
};

template <>
struct Describe<project_changes::Conflict> {
    using T = project_changes::Conflict;
    static constexpr auto record =
        json::record<T>("Conflict", json::field("path", &T::path), json::field("reason", &T::reason));
};

template <>
struct Describe<project_changes::ApplyResult> {
    using T = project_changes::ApplyResult;
    static constexpr auto record =
        json::record<T>("ApplyResult", json::optional("checkpoint", &T::checkpoint, json::omit_none),
                        json::field("conflicts", &T::conflicts));
};

template <>
struct Describe<project_changes::PathStat> {
    using T = project_changes::PathStat;
    static constexpr auto record =
        json::record<T>("PathStat", json::field("dir", &T::dir), json::field("size", &T::size),
                        json::optional("hash", &T::hash, json::omit_none));
};

template <>
struct Describe<project_changes::UndoResult> {
    using T = project_changes::UndoResult;
    static constexpr auto record =
        json::record<T>("UndoResult", json::field("done", &T::done), json::field("conflicts", &T::conflicts),
                        json::field("notes", &T::notes));
};

}  // namespace velmoran::json
