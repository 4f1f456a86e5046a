/*
 * Keeps an undo record on disk for a set of file changes: a folder holding copies of the old files
 * and a manifest of the steps taken. new_checkpoint makes the folder, save_blob copies a file into
 * it and must run before that file is changed, and created_dir_steps records new folders.
 * write_manifest then puts the step list beside the blobs, and the names it gave as before-values
 * tie the two together. Pruning relies on checkpoint ids sorting by age.
 */
#include "projects/checkpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "projects/copy.h"
#include "projects/fd_copy.h"
#include "projects/paths.h"

namespace velmoran::project_changes {

namespace {

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string saving_failed(std::string_view error) {
    return "The checkpoint couldn't be saved: " + std::string(error);
}

// Writes all the bytes or fails with the system's text. write() may take fewer bytes than asked,
// so the loop drops what was taken and goes on. The flush and the close are checked too, because a
// full or failing disk may report its error only there.
Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return fail(os_error_text(errno));
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd.get(), bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    if (::close(fd.release()) != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace

Result<fs::path> checkpoints_dir(const fs::path& data_dir, std::string_view project_id) {
    // The id becomes a folder name, so separators and dots are refused: "../x" can't lead out of
    // the checkpoints folder. An empty id would name the folder shared by all projects.
    if (project_id.empty() || !std::all_of(project_id.begin(), project_id.end(), is_alnum))
        return fail(std::string("Unknown project."));
    if (data_dir.empty()) return fail(std::string("the application data folder is unknown"));
    return data_dir / "checkpoints" / std::string(project_id);
}

Result<fs::path> checkpoint_dir(const fs::path& checkpoints, std::string_view checkpoint_id) {
    if (checkpoint_id.empty() ||
        !std::all_of(checkpoint_id.begin(), checkpoint_id.end(), [](char c) { return is_alnum(c) || c == '-'; }))
        return fail(std::string("Unknown checkpoint."));
    return checkpoints / std::string(checkpoint_id);
}

std::string checkpoint_id(std::int64_t now_ms) {
    // Padding to 13 digits makes the order of the text the order of time, which prune_checkpoints
    // needs: 5 gives "0000000000005-" plus the random part. A clock before 1970 counts as 0, as a
    // minus sign would break that order. The random part separates two checkpoints of the same
    // millisecond.
    return fmt::format("{:013}-{}", std::max<std::int64_t>(now_ms, 0), hex::random(4));
}

Result<NewCheckpoint> new_checkpoint(const fs::path& checkpoints, std::int64_t now_ms) {
    NewCheckpoint made;
    made.id = checkpoint_id(now_ms);
    made.dir = checkpoints / made.id;
    made.blobs = made.dir / kBlobsName;
    std::error_code ec;
    fs::create_directories(made.blobs, ec);
    if (ec) {
        // Kept before the cleanup, so the message tells why the folder couldn't be made.
        const int code = ec.value();
        (void)project_copy::remove_tree(made.dir);
        return fail(saving_failed(os_error_text(code)));
    }
    return made;
}

Result<std::optional<std::string>> save_blob(const fs::path& blobs, const fs::path& full, std::size_t step_count) {
    // O_NONBLOCK: a FIFO at the path is no file and must not hold the open.
    UniqueFd in(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!in) {
        // Nothing at the path, or a link that loops, is an answer and not a failure: the step then
        // records that no file was there.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<std::string>{};
        return fail(saving_failed(os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(saving_failed(os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
    // The step count names the blob, so it must differ for each blob of one checkpoint; a repeated
    // number would overwrite the earlier copy.
    std::string name = std::to_string(step_count);
    const fs::path target = blobs / name;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return fail(saving_failed(os_error_text(errno)));
    if (auto copied = projects::copy_file_contents(in.get(), out.get()); !copied)
        return fail(saving_failed(copied.error().message));
    // The blob carries the file's mode, so that a file put back where none stands keeps it.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(saving_failed(os_error_text(errno)));
    if (::close(out.release()) != 0) return fail(saving_failed(os_error_text(errno)));
    return std::optional<std::string>(std::move(name));
}

void created_dir_steps(const fs::path& project, const std::vector<fs::path>& folders, std::vector<Step>& steps) {
    // The order matters for undo: with parents first here, reverting from last to first reaches a
    // child folder before its parent.
    for (const auto& folder : folders)
        steps.push_back(Step{.path = projects::relative_text(project, folder), .createdDir = true});
}

std::string manifest_text(const Manifest& manifest) {
    return json::to_pretty_text(manifest);
}

Result<void> write_manifest(const fs::path& checkpoint, const Manifest& manifest) {
    // Through a temporary name: a crash in the middle of the write must not lose the undo.
    const fs::path temporary = checkpoint / (std::string(kManifestName) + ".tmp");
    if (auto written = write_whole(temporary, manifest_text(manifest)); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (::rename(temporary.c_str(), (checkpoint / kManifestName).c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(os_error_text(code));
    }
    return {};
}

void prune_checkpoints(const fs::path& checkpoints) {
    std::error_code ec;
    fs::directory_iterator it(checkpoints, ec);
    if (ec) return;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) names.push_back(it->path().filename().native());
    }
    if (names.size() <= kKeptCheckpoints) return;
    std::sort(names.begin(), names.end());
    // With 32 folders, i takes 0 and 1, the two oldest. A folder that can't be removed is left for
    // a later prune.
    for (std::size_t i = 0; i + kKeptCheckpoints < names.size(); ++i)
        (void)project_copy::remove_tree(checkpoints / names[i]);
}

}  // namespace velmoran::project_changes
