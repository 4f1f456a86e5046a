// notifier.h: a recursive watch of a project folder on inotify. One watch per folder, new folders
// watched as they appear (and scanned, so that what was made in them before their watch is reported),
// links to folders never entered, and nothing inside the skipped folders (dependencies, build output)
// except ".git" itself and everything under ".git/refs", where the branch state lives.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace velmoran::project_watch {

// What the notifier reports: the absolute paths of one change, or an error (events lost, a folder that
// could not be watched).
struct Notification {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> error;
};

// Whether a folder at this project-relative path ("/"-joined, "" for the project) gets a watch.
bool watched_folder(std::string_view relative);

class Notifier {
public:
    // Watches `folder` (canonical) and the folders below it. The error is the system's text, such as the
    // one for running out of watches.
    static Result<std::unique_ptr<Notifier>> watch(const std::filesystem::path& folder);
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Readable when events are waiting.
    int fd() const { return fd_.get(); }
    std::size_t watch_count() const { return folders_.size(); }
    // Takes every event waiting now, without blocking, and watches the new folders they name.
    void read_pending(std::vector<Notification>& out);

private:
    explicit Notifier(UniqueFd fd, std::filesystem::path root) : fd_(std::move(fd)), root_(std::move(root)) {}
    // Watches `top` and the folders below it; the paths the scan finds go to `found` when given. The
    // error is the first that is more than a folder gone meanwhile or unreadable.
    Result<void> add_tree(const std::filesystem::path& top, std::vector<std::filesystem::path>* found);
    void forget_tree(const std::filesystem::path& top);

    UniqueFd fd_;
    std::filesystem::path root_;
    std::unordered_map<int, std::filesystem::path> folders_;  // by watch descriptor
};

}  // namespace velmoran::project_watch
