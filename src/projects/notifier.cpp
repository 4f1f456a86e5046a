/*
 * Keeps one inotify watch per folder and turns raw events into changed paths. watch scans the tree
 * once; after that the owner waits on fd and calls read_pending, which maps each event's
 * descriptor to its folder through folders_. Folders that appear go through add_tree and folders
 * that move away through forget_tree, so the map follows the tree. Errors met while reading become
 * notifications and don't stop the watch.
 */
#include "projects/notifier.h"

#include <sys/inotify.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/os_error.h"
#include "projects/files.h"
#include "projects/paths.h"

namespace velmoran::project_watch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// A watch is only ever put on a real folder: never through a link, never on a file put in its place.
constexpr std::uint32_t kWatchFlags = kEvents | IN_ONLYDIR | IN_DONT_FOLLOW;
// Room for many events per read; the kernel never splits one.
constexpr std::size_t kReadBytes = 64 * 1024;

// Out of watches or of kernel memory: the watch would be incomplete, which is worth saying.
bool limit_error(int error) {
    return error == ENOSPC || error == ENOMEM;
}

}  // namespace

// Judges every part of the path, so a folder below a skipped one is refused too. Only a ".git" at
// the top gets the special rule: ".git/refs/heads" passes and ".git/objects" does not. Names below
// "refs" are not held against the skipped folders.
bool watched_folder(std::string_view relative) {
    if (relative.empty()) return true;
    std::size_t start = 0;
    std::size_t index = 0;
    bool in_git = false;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view name = relative.substr(start, end - start);
        if (index == 0 && name == ".git") {
            in_git = true;
        } else if (in_git) {
            // Inside ".git" only the references are watched: HEAD lies in ".git" itself.
            if (index == 1 && name != "refs") return false;
        } else if (projects::is_skipped_folder(name)) {
            return false;
        }
        ++index;
        start = end + 1;
    }
    return true;
}

Result<std::unique_ptr<Notifier>> Notifier::watch(const fs::path& folder) {
    UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    std::unique_ptr<Notifier> notifier(new Notifier(std::move(fd), folder));
    TRY(notifier->add_tree(folder, nullptr));
    return notifier;
}

Result<void> Notifier::add_tree(const fs::path& top, std::vector<fs::path>* found) {
    // A list of folders to visit rather than recursion: a project tree may be deep.
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        fs::path folder = std::move(pending.back());
        pending.pop_back();
        // The watch comes before the listing. An entry made in between shows up in the scan, as an
        // event, or as both; the other order could miss it.
        const int wd = inotify_add_watch(fd_.get(), folder.c_str(), kWatchFlags);
        if (wd < 0) {
            const int error = errno;
            // The root must be watchable, so any error there counts.
            if (limit_error(error) || folder == root_) return fail(os_error_text(error));
            // Gone again, or not readable: nothing to watch there.
            continue;
        }
        // inotify returns the same descriptor for a folder it already watches, so adding one twice
        // only renews its path.
        folders_[wd] = folder;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (found) found->push_back(path);
            std::error_code kind_ec;
            // is_directory follows links, so links need their own test.
            if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
            if (watched_folder(projects::relative_text(root_, path))) pending.push_back(path);
        }
    }
    return {};
}

// A moved folder keeps its watches in the kernel, which would go on reporting under the old path.
// Removing them also queues IN_IGNORED events, which read_pending drops because the descriptors
// are no longer in the map.
void Notifier::forget_tree(const fs::path& top) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (projects::is_within(top, it->second)) {
            inotify_rm_watch(fd_.get(), it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

void Notifier::read_pending(std::vector<Notification>& out) {
    alignas(inotify_event) std::array<char, kReadBytes> buffer;
    // Reads until the queue is empty, which relies on the descriptor being non-blocking.
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) out.push_back({{}, os_error_text(errno)});
            return;
        }
        if (n == 0) return;
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            // Must come before the lookup: an overflow event belongs to no watch, so the map would
            // discard it silently.
            if (event.mask & IN_Q_OVERFLOW) {
                out.push_back({{}, std::string("some changes were missed: too many at once")});
                continue;
            }
            auto folder = folders_.find(event.wd);
            if (folder == folders_.end()) continue;
            if (event.mask & IN_IGNORED) {
                // The kernel has already dropped this watch, for instance because the folder was
                // deleted; only the entry is left to remove.
                folders_.erase(folder);
                continue;
            }
            // A copy, because forget_tree and add_tree below change the map this entry lives in.
            fs::path path = folder->second;
            // The name is padded with zero bytes up to event.len, so its length has to be
            // measured.
            if (event.len > 0 && name[0] != '\0') path /= std::string(name, ::strnlen(name, event.len));
            Notification notification;
            notification.paths.push_back(path);
            if (event.mask & IN_ISDIR) {
                if (event.mask & IN_MOVED_FROM) forget_tree(path);
                if ((event.mask & (IN_CREATE | IN_MOVED_TO)) &&
                    watched_folder(projects::relative_text(root_, path))) {
                    // On failure the error goes out first, and the change still follows with the
                    // paths found so far.
                    if (auto added = add_tree(path, &notification.paths); !added)
                        out.push_back({{}, added.error().message});
                }
            }
            out.push_back(std::move(notification));
        }
    }
}

}  // namespace velmoran::project_watch
