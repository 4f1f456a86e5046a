/*
 * Applies a batch of file changes to a project and can take them back. apply_changes first checks
 * the whole batch against the disk and, on a conflict, returns before writing. Otherwise Executor
 * carries out the changes in order, saves earlier contents as blobs in a checkpoint and appends
 * each finished piece of work to one shared step list. That list drives both ways back:
 * revert_steps walks it from the end, at once when a change fails, or later through
 * undo_checkpoint, which reads it from the manifest. Paths from changes and steps pass through
 * resolve_write_path before the disk is touched, and file contents are replaced through
 * write_atomically.
 */
#include "projects/changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "projects/copy.h"
#include "projects/paths.h"

namespace velmoran::project_changes {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// Not an errno: what a FIFO, socket or device at a file's place answers.
constexpr int kNotRegular = -1;

// Setting bit 0x20 turns an ASCII capital into its small letter ('G' 0x47 becomes 'g' 0x67), so
// ".GIT" and ".Git" match as well, as they name the same folder on a file system that ignores
// case. The length test lets ".gitignore" through.
bool is_git_name(std::string_view name) {
    if (name.size() != 4 || name[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i) {
        const char c = static_cast<char>(name[i] | 0x20);
        if (c != "git"[i - 1]) return false;
    }
    return true;
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::string error_text(int code) {
    return code == kNotRegular ? std::string("it isn't a regular file") : os_error_text(code);
}

// lstat looks at the link itself, so a link whose target is missing still counts as existing here,
// while stat_of, which follows links, reports it as absent.
bool lexists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool stat_of(const fs::path& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return stat_of(path, st) && S_ISDIR(st.st_mode);
}

// Opens a regular file for reading without ever waiting on it; 0 or the failure's code.
int open_regular(const fs::path& full, UniqueFd& fd, struct stat& st) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the process's controlling one. The type is then tested on the open
    // descriptor, so what was tested is what gets read, even if the path is replaced in between.
    fd.reset(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno;
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    return 0;
}

// Feeds the file to `sink` in bounded pieces; 0 or the read's code (a sink failure is passed up).
Result<void> read_pieces(int fd, const std::function<Result<void>(std::string_view)>& sink, int& read_code) {
    std::string buffer(kPiece, '\0');
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            // Only a failed read sets the code. A sink failure leaves it as the caller set it,
            // which is how callers that start it at 0 tell the two apart.
            read_code = errno;
            return fail(os_error_text(errno));
        }
        if (n == 0) return {};
        TRY(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
}

std::string written_failure(const fs::path& full, int code) {
    if (code == EBUSY || code == ETXTBSY)
        return in_quotes(full.native()) + " is open in another program that locks it. Close it there and try again.";
    return in_quotes(full.native()) + " couldn't be written: " + os_error_text(code);
}

std::string trash_failure(const fs::path& full, std::string_view error) {
    return in_quotes(full.native()) + " couldn't be moved to the " + std::string(kTrashPlace) + ": " + std::string(error);
}

// The folders from `folder` upward that do not exist (links followed), parent first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    struct stat st {};
    // With only /p present, /p/a/b gives /p/a/b, then /p/a, and the reversal below makes it /p/a,
    // /p/a/b. The loop also ends at an empty path (a relative one used up) or at the root, whose
    // parent is itself.
    for (fs::path p = folder; !p.empty() && !stat_of(p, st); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.root_path()) break;
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}

void remove_empty_folders(const std::vector<fs::path>& parent_first) {
    // Deepest first, because rmdir takes only empty folders. For the same reason a folder that
    // something else has put a file in stays, and the failure is ignored.
    for (auto it = parent_first.rbegin(); it != parent_first.rend(); ++it)
        ::rmdir(it->c_str());
}

// A source reading an open file; its read failure is answered with `read_failure(code)`.
template <class F>
ByteSource file_source(int fd, F read_failure) {
    // The descriptor is captured as a number, so the caller's UniqueFd must outlive the source.
    // Reading goes on from the file's current position, which makes the source good for one pass.
    return [fd, read_failure](const std::function<Result<void>(std::string_view)>& sink) -> Result<void> {
        int code = 0;
        auto done = read_pieces(fd, sink, code);
        // A code of 0 means the sink failed, for example on a full disk; that error goes up
        // unchanged instead of being blamed on the file being read.
        if (!done && code != 0) return fail(read_failure(code));
        return done;
    };
}

// Carries out one change per call. A step is recorded only after its work succeeded, so at a
// failure the list holds just what has to be reverted. The step count goes to save_blob as a
// number; each call that saves a blob appends a step before the next call, so no number is used
// twice in a run.
struct Executor {
    const fs::path& project;
    const fs::path& blobs;
    Trash& trash;
    std::vector<Step>& steps;

    Result<void> operator()(const Write& w) {
        const fs::path full = TRY(resolve_write_path(project, w.path));
        // Has to come before the write, which replaces the contents that a revert needs.
        auto before = TRY(save_blob(blobs, full, steps.size()));
        const auto made = TRY(write_atomically(full, w.text));
        // Folder steps go in before the file's step: the revert runs backwards and must take the
        // file away before rmdir can remove its folder.
        created_dir_steps(project, made, steps);
        steps.push_back(Step{.path = projects::relative_text(project, full),
                             .before = std::move(before),
                             .after = sha256_hex(w.text)});
        return {};
    }

    Result<void> operator()(const Folder& f) {
        const fs::path full = TRY(resolve_write_path(project, f.path));
        // A folder that was already there succeeds without a step, so a revert won't try to remove
        // it.
        if (is_folder(full)) return {};
        // Collected before the creation, since afterwards none of them would be missing.
        const auto missing = missing_folders(full);
        std::error_code ec;
        fs::create_directories(full, ec);
        // The second test covers a call that reports no error though no folder stands there;
        // EEXIST then supplies the text.
        if (ec || !is_folder(full))
            return fail(in_quotes(f.path) + " couldn't be created: " + os_error_text(ec ? ec.value() : EEXIST));
        created_dir_steps(project, missing, steps);
        return {};
    }

    Result<void> operator()(const Move& m) {
        const fs::path from = TRY(resolve_write_path(project, m.from));
        const fs::path to = TRY(resolve_write_path(project, m.to));
        auto unreadable = [&](int code) { return in_quotes(m.from) + " can't be read: " + error_text(code); };
        UniqueFd fd;
        struct stat st {};
        // Moves are for regular files only: a folder ends here with EISDIR. The descriptor stays
        // open through the copy, and its mode is used for the new file.
        if (const int code = open_regular(from, fd, st)) return fail(unreadable(code));
        auto before = TRY(save_blob(blobs, from, steps.size()));
        sha256::Hasher hasher;
        // Hashes the pieces on their way to the new file, so the recorded hash is that of the
        // bytes handed to the writer, without a second read.
        const ByteSource source = [&](const std::function<Result<void>(std::string_view)>& sink) {
            return file_source(fd.get(), unreadable)([&](std::string_view piece) -> Result<void> {
                hasher.update(piece);
                return sink(piece);
            });
        };
        // The moved file keeps its mode, as a rename would.
        const auto made = TRY(write_atomically(to, source, WriteOptions{.new_file_mode = st.st_mode & 07777}));
        created_dir_steps(project, made, steps);
        // Recorded before the old file is removed: if the unlink fails, the revert finds this step
        // and takes the copy away again. Having no earlier contents marks the target as newly
        // made.
        steps.push_back(Step{.path = projects::relative_text(project, to), .after = hasher.hex_digest()});
        if (::unlink(from.c_str()) != 0)
            return fail(in_quotes(m.from) + " couldn't be removed after copying: " + os_error_text(errno));
        // No hash after the change means that the path should now be empty. In a revert this step
        // comes first, so the old file is back before the copy goes.
        steps.push_back(Step{.path = projects::relative_text(project, from), .before = std::move(before)});
        return {};
    }

    Result<void> operator()(const Delete& d) {
        const fs::path full = TRY(resolve_write_path(project, d.path));
        // A folder goes to the trash whole and no blobs are made of its files, so its step can
        // only lead to a note telling the user to restore it.
        if (is_folder(full)) {
            if (auto moved = trash.move(full); !moved) return fail(trash_failure(full, moved.error().message));
            steps.push_back(Step{.path = projects::relative_text(project, full), .trashedDir = true});
            return {};
        }
        auto before = TRY(save_blob(blobs, full, steps.size()));
        if (auto moved = trash.move(full); !moved) return fail(trash_failure(full, moved.error().message));
        steps.push_back(Step{.path = projects::relative_text(project, full), .before = std::move(before)});
        return {};
    }
};

// The check phase: conflicts in the order found, or the refusal of a path.
Result<std::vector<Conflict>> check_changes(const fs::path& project, const std::vector<Change>& changes) {
    std::vector<Conflict> conflicts;
    auto add = [&](const std::string& path, const char* reason) { conflicts.push_back({path, reason}); };
    // Every change is compared with the disk as it is before the batch, not with what earlier
    // changes in it will do. Writing a new file at a path that the same batch deletes is therefore
    // a conflict.
    for (const auto& change : changes) {
        if (const auto* w = std::get_if<Write>(&change)) {
            if (w->text.size() > kMaxTextBytes) {
                add(w->path, "it is over 2 MB");
                continue;
            }
            // No expected fingerprint means the file must not exist yet; a given one must match
            // exactly. The three branches are the ways these can disagree.
            const auto now = fingerprint(TRY(resolve_write_path(project, w->path)));
            if (!w->expected && now)
                add(w->path, "a file with this name was created meanwhile");
            else if (w->expected && !now)
                add(w->path, "it was deleted meanwhile");
            else if (w->expected && *now != *w->expected)
                add(w->path, "it changed since the AI read it");
        } else if (const auto* f = std::get_if<Folder>(&change)) {
            const fs::path full = TRY(resolve_write_path(project, f->path));
            struct stat st {};
            // A folder already there is no conflict, as the Folder step accepts it.
            if (stat_of(full, st) && !S_ISDIR(st.st_mode)) add(f->path, "a file has this name");
        } else if (const auto* m = std::get_if<Move>(&change)) {
            const auto now = fingerprint(TRY(resolve_write_path(project, m->from)));
            if (!now)
                add(m->from, "it was deleted meanwhile");
            else if (*now != m->expected)
                add(m->from, "it changed since the AI read it");
            const fs::path to = TRY(resolve_write_path(project, m->to));
            struct stat st {};
            // A move doesn't overwrite: anything at the target, even a folder, is a conflict.
            if (stat_of(to, st)) add(m->to, "something with this name is already there");
        } else if (const auto* d = std::get_if<Delete>(&change)) {
            const auto now = fingerprint(TRY(resolve_write_path(project, d->path)));
            if (!now)
                add(d->path, "it was deleted meanwhile");
            else if (!d->expected && *now != "folder")
                add(d->path, "it is a file now, not a folder");
            else if (d->expected && *now != *d->expected)
                add(d->path, "it changed since the AI read it");
        }
    }
    return conflicts;
}

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    for (const auto& n : notes) {
        if (!out.empty()) out += ' ';
        out += n;
    }
    return out;
}

// Blob names come back from a manifest on disk. Digits alone leave no room for "/" or "..", so
// joining one to the blobs folder can't lead out of it.
bool is_blob_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Turns a path from a change into the real place it would touch, with links followed, or refuses
// it. Both the path as written and the resolved one are tested. The project path must itself be
// canonical, since the results are compared with it.
Result<fs::path> resolve_write_path(const fs::path& project, std::string_view path) {
    const auto segments = TRY(projects::split_relative_path(path));
    if (segments.empty()) return fail(std::string("Give a path inside the project, not the project folder itself."));
    const std::string git_refusal = "Git's own files (.git) aren't changed.";
    for (const auto& s : segments)
        if (is_git_name(s)) return fail(git_refusal);
    fs::path full = project;
    std::string shown;
    for (const auto& s : segments) {
        full /= s;
        if (!shown.empty()) shown += '/';
        shown += s;
    }
    fs::path resolved;
    // With lstat a dangling link takes this branch, where it can't be resolved, instead of passing
    // for a free name.
    if (lexists(full)) {
        auto canonical = projects::canonical_path(full);
        if (!canonical) return fail(in_quotes(shown) + " doesn't exist in the project.");
        if (!projects::is_within(project, *canonical)) return fail(in_quotes(shown) + " leads outside the project folder.");
        resolved = std::move(*canonical);
    } else {
        // For a new path the nearest existing ancestor is resolved and the missing names are put
        // back behind it. With only /p present, "a/b/c.txt" collects c.txt, b, a and stops at /p;
        // appended in reverse they give /p/a/b/c.txt. A link among the existing folders is thus
        // followed before the boundary test.
        std::vector<fs::path> rest{full.filename()};
        fs::path ancestor = full.parent_path();
        struct stat st {};
        while (!stat_of(ancestor, st)) {
            if (ancestor.empty() || ancestor == ancestor.root_path())
                return fail(std::string("The project folder is gone."));
            rest.push_back(ancestor.filename());
            ancestor = ancestor.parent_path();
        }
        resolved = TRY(projects::canonical_path(ancestor));
        if (!projects::is_within(project, resolved)) return fail(in_quotes(shown) + " leads outside the project folder.");
        for (auto it = rest.rbegin(); it != rest.rend(); ++it)
            resolved /= *it;
    }
    // A link to the project folder itself ("self" -> ".") would let a delete take the whole project.
    if (resolved == project) return fail(std::string("Give a path inside the project, not the project folder itself."));
    // A link inside the project ("h" -> ".git/hooks") must not carry a write into Git's own files,
    // which the next commit would run.
    for (const auto& part : resolved.lexically_relative(project))
        if (is_git_name(part.native())) return fail(git_refusal);
    return resolved;
}

// The value that conflict checks compare: the word "folder", a regular file's SHA-256 in hex, or
// none where neither can be had.
std::optional<std::string> fingerprint(const fs::path& full) {
    if (is_folder(full)) return std::string("folder");
    auto hash = hash_file(full);
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

Result<std::string> hash_file(const fs::path& full) {
    auto failure = [&](int code) { return in_quotes(full.native()) + " can't be read: " + error_text(code); };
    UniqueFd fd;
    struct stat st {};
    if (const int code = open_regular(full, fd, st)) return fail(failure(code));
    sha256::Hasher hasher;
    // The sink below can't fail, so a failed read_pieces has always set this code.
    int code = 0;
    auto read = read_pieces(
        fd.get(),
        [&](std::string_view piece) -> Result<void> {
            hasher.update(piece);
            return {};
        },
        code);
    if (!read) return fail(failure(code));
    return hasher.hex_digest();
}

Result<std::vector<fs::path>> write_atomically(const fs::path& full, std::string_view bytes,
                                               const WriteOptions& options) {
    // The whole text goes out as one piece; the writing loop copes with partial writes.
    return write_atomically(
        full, [bytes](const std::function<Result<void>(std::string_view)>& sink) { return sink(bytes); }, options);
}

// Writes to a temporary file beside the target and renames it over, so a reader sees the old
// contents or the new, not a half-written file. Answers the folders it had to create, parent
// first, for the caller to record. Failures up to the rename remove the temporary file and those
// folders again.
Result<std::vector<fs::path>> write_atomically(const fs::path& full, const ByteSource& source,
                                               const WriteOptions& options) {
    const fs::path folder = full.parent_path();
    if (folder.empty() || !full.has_filename()) return fail(std::string("No folder to write in."));
    const auto missing = missing_folders(folder);
    if (!missing.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            remove_empty_folders(missing);
            return fail("The folder couldn't be created: " + os_error_text(ec.value()));
        }
    }
    // On Linux a rename puts a new inode in place: the replaced file's mode (its +x) is kept by hand.
    std::optional<mode_t> mode = options.new_file_mode;
    struct stat existing {};
    // The mode of a file being replaced wins over new_file_mode: a 0755 script stays 0755. With
    // neither, the 0666 of the open applies, less the umask.
    if (stat_of(full, existing) && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;

    // In the target's own folder because rename works only within one file system. The random part
    // keeps two writers of the same file apart.
    const fs::path temporary =
        folder / ("." + utf8::lossy(full.filename().native()) + "." + hex::random(4) + ".velmoran-tmp");
    int write_code = 0;
    auto failed = [&](int code) {
        ::unlink(temporary.c_str());
        remove_empty_folders(missing);
        return fail(written_failure(full, code));
    };
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        // Kept before the clean-up, whose rmdir calls may overwrite errno.
        const int code = errno;
        remove_empty_folders(missing);
        return fail(written_failure(full, code));
    }
    auto fed = source([&](std::string_view piece) -> Result<void> {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                write_code = errno;
                return fail(os_error_text(errno));
            }
            // write may take fewer bytes than offered; the loop goes on with the rest.
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    });
    if (!fed) {
        if (write_code != 0) return failed(write_code);
        // The source's own failure (a file it read from) keeps its text.
        ::unlink(temporary.c_str());
        remove_empty_folders(missing);
        return fail(std::move(fed.error()));
    }
    // Set explicitly because the umask trims the mode given to open, and before the rename so that
    // the file doesn't appear under its name with the wrong mode.
    if (mode && ::fchmod(fd.get(), *mode) != 0) return failed(errno);
    // The contents must reach the disk before the name points at them, or a crash could leave an
    // empty or partial file in place of the old one.
    if (::fsync(fd.get()) != 0) return failed(errno);
    // Closed by hand because some file systems report a failed write only here; release keeps
    // UniqueFd from closing the same number again.
    if (::close(fd.release()) != 0) return failed(errno);
    if (::rename(temporary.c_str(), full.c_str()) != 0) return failed(errno);
    return missing;
}

Result<ApplyResult> apply_changes(const fs::path& project, const fs::path& checkpoints,
                                  const std::vector<Change>& changes, const Env& env) {
    if (changes.empty()) return fail(std::string("There are no changes to apply."));
    if (changes.size() > kMaxChanges)
        return fail("{} changes is more than can be reviewed at once ({}).", changes.size(), kMaxChanges);
    ApplyResult result;
    result.conflicts = TRY(check_changes(project, changes));
    // Conflicts are an answer, not an error: the result carries no checkpoint, and none has been
    // created yet.
    if (!result.conflicts.empty()) return result;

    Trash& trash = env.trash ? *env.trash : system_trash();
    const auto checkpoint = TRY(new_checkpoint(checkpoints, env.now_ms ? env.now_ms() : 0));
    std::vector<Step> steps;
    Executor run{project, checkpoint.blobs, trash, steps};
    for (const auto& change : changes) {
        auto done = std::visit(run, change);
        if (done) continue;
        const std::string& failure = done.error().message;
        // The blobs are read from the checkpoint here, so its folder may be removed only after
        // this has succeeded.
        auto reverted = revert_steps(project, steps, checkpoint.blobs, trash);
        if (!reverted) {
            // What could not be put back stays recorded, so that an undo can finish the job.
            (void)write_manifest(checkpoint.dir, Manifest{steps, false});
            return fail(failure + " Not everything could be put back (" + reverted.error().message +
                        "). The earlier contents are kept in checkpoint " + checkpoint.id +
                        ": undo it (with force) to finish.");
        }
        (void)project_copy::remove_tree(checkpoint.dir);
        if (reverted->empty()) return fail(failure + " Nothing was changed.");
        return fail(failure + " Everything else was put back. " + joined(*reverted));
    }
    // Written last, once every step is known. If it fails the changes stay on disk, since they
    // themselves succeeded.
    if (auto written = write_manifest(checkpoint.dir, Manifest{std::move(steps), false}); !written)
        return fail("The changes were written, but the checkpoint couldn't be saved (" + written.error().message +
                    "): Undo won't work for them.");
    result.checkpoint = checkpoint.id;
    return result;
}

// Undoes the steps from last to first and answers notes on what the user has to know or do. It
// stops at the first failure, leaving earlier steps as they are; the caller decides what to keep
// for another try.
Result<std::vector<std::string>> revert_steps(const fs::path& project, const std::vector<Step>& steps,
                                              const fs::path& blobs, Trash& trash) {
    std::vector<std::string> notes;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const Step& step = *it;
        if (step.trashedDir) {
            notes.push_back("Restore the folder " + step.path + " from the " + std::string(kTrashPlace) + ".");
            continue;
        }
        // Resolved again: a folder since replaced by a link, or an edited manifest, must not lead out.
        const fs::path full = TRY(resolve_write_path(project, step.path));
        if (step.createdDir) {
            // rmdir refuses a folder with files in it, which is then kept and noted. One that is
            // already gone needs no note.
            if (::rmdir(full.c_str()) != 0 && lexists(full))
                notes.push_back("The folder " + step.path + " was kept: it has other files in it.");
            continue;
        }
        // No earlier contents means that the change created this file. It goes to the trash
        // instead of being unlinked, so edits made since can still be got back.
        if (!step.before) {
            if (lexists(full))
                if (auto moved = trash.move(full); !moved) return fail(trash_failure(full, moved.error().message));
            continue;
        }
        auto damaged = [](int code) { return "The checkpoint is damaged: " + error_text(code); };
        if (!is_blob_name(*step.before))
            return fail("The checkpoint is damaged: " + in_quotes(*step.before) + " is no blob name");
        UniqueFd fd;
        struct stat st {};
        if (const int code = open_regular(blobs / *step.before, fd, st)) return fail(damaged(code));
        // The blob's mode counts only if the file is missing now; a file still in place keeps its
        // current mode.
        TRY(write_atomically(full, file_source(fd.get(), damaged), WriteOptions{.new_file_mode = st.st_mode & 07777}));
    }
    return notes;
}

Result<std::optional<PathStat>> stat_path(const fs::path& project, std::string_view path) {
    const fs::path full = TRY(resolve_write_path(project, path));
    struct stat st {};
    // Nothing at the path is a valid answer and differs from a refused path, which is an error.
    if (!stat_of(full, st)) return std::optional<PathStat>{};
    PathStat out;
    out.dir = S_ISDIR(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    // A FIFO, socket or device has no content to hash, and reading one could wait for ever.
    if (out.dir || !S_ISREG(st.st_mode) || out.size > kMaxTextBytes) return std::optional<PathStat>(out);
    out.hash = TRY(hash_file(full));
    return std::optional<PathStat>(out);
}

// Takes back an applied checkpoint. Without force, conflicts are returned and the disk is left
// alone; with force the revert goes ahead and the result lists them all the same.
Result<UndoResult> undo_checkpoint(const fs::path& project, const fs::path& checkpoint, bool force, Trash& trash) {
    std::string text;
    {
        std::ifstream in(checkpoint / kManifestName, std::ios::binary);
        std::ostringstream buffer;
        if (in) buffer << in.rdbuf();
        if (!in || in.bad()) return fail(std::string("This change can't be undone any more (its checkpoint is gone)."));
        text = std::move(buffer).str();
    }
    auto manifest = json::from_text<Manifest>(text);
    if (!manifest) return fail(std::string("The checkpoint is damaged."));
    if (manifest->undone) return fail(std::string("These changes were already undone."));
    UndoResult result;
    for (const auto& step : manifest->steps) {
        // Folder steps carry no fingerprint to compare; revert_steps deals with them by itself.
        if (step.createdDir || step.trashedDir) continue;
        // A path the write rules refuse is not looked at; the revert below refuses it with its text.
        auto full = resolve_write_path(project, step.path);
        if (!full) continue;
        const auto now = fingerprint(*full);
        // The disk must still match what the step left: no hash for a path it emptied, otherwise
        // the hash it wrote. Any difference is work done since, which the revert would replace.
        if (!step.after && now)
            result.conflicts.push_back({step.path, "a file with this name was created since"});
        else if (step.after && !now)
            result.conflicts.push_back({step.path, "it was deleted since"});
        else if (step.after && *now != *step.after)
            result.conflicts.push_back({step.path, "it changed since the changes were applied"});
    }
    if (!result.conflicts.empty() && !force) return result;
    result.notes = TRY(revert_steps(project, manifest->steps, checkpoint / kBlobsName, trash));
    // Marked only after the whole revert succeeded, so a failed undo can be tried again; once
    // marked, a second undo is refused and can't overwrite later work.
    manifest->undone = true;
    (void)write_manifest(checkpoint, *manifest);
    result.done = true;
    return result;
}

}  // namespace velmoran::project_changes
