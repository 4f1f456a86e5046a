/*
 * Walks a directory tree depth first without following links, handing kept entries to a callback
 * that ends the walk by answering false. walk() builds a Walker for one call; its run() examines
 * the start and sets up the ignore rules, then enter() lists a folder and recurses into its
 * subfolders. The ignore stack and the stopped flag are shared by every level of that recursion.
 */
#include "projects/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace velmoran::projects {

namespace fs = std::filesystem;

namespace {

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Dir;
    if (S_ISLNK(mode)) return EntryKind::Link;
    return EntryKind::Other;
}

class Walker {
public:
    Walker(const WalkOptions& options, const std::function<bool(const WalkEntry&)>& visit)
        : options_(options), visit_(visit) {}

    void run(const fs::path& start) {
        struct stat st {};
        if (::lstat(start.c_str(), &st) != 0) return;
        WalkEntry entry{start, 0, kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
        if (!offer(entry)) return;
        if (entry.kind != EntryKind::Dir || !may_descend(0)) return;
        IgnoreStack stack(options_.ignore_top, start, options_.kinds);
        stack_ = &stack;
        enter(start, 0);
    }

private:
    // Depth is that of the folder to enter: with max_depth 1 the start (0) is entered, while its
    // subfolders (1) are visited but not entered.
    bool may_descend(std::size_t depth) const { return !options_.max_depth || depth < *options_.max_depth; }

    // False once the walk is over.
    bool offer(const WalkEntry& entry) {
        if (stopped_) return false;
        if (options_.filter && !options_.filter(entry)) return true;
        if (!visit_(entry)) stopped_ = true;
        return !stopped_;
    }

    void enter(const fs::path& folder, std::size_t depth) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was
        // examined.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        // On success the DIR owns `fd` and closes it; only after a failed fdopendir must it be
        // closed by hand.
        std::unique_ptr<DIR, decltype(&::closedir)> dir(::fdopendir(fd), &::closedir);
        if (!dir) {
            ::close(fd);
            return;
        }
        std::vector<std::string> names;
        while (const dirent* d = ::readdir(dir.get())) {
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return compare_file_names(a, b); });
        for (const auto& name : names) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            WalkEntry entry{folder / name, depth + 1, kind_of(st.st_mode),
                            static_cast<std::uint64_t>(st.st_size)};
            const bool is_dir = entry.kind == EntryKind::Dir;
            // Ignore rules come first, so neither the filter nor the visitor meets an ignored
            // entry.
            if (stack_->ignored(name, is_dir)) continue;
            if (options_.filter && !options_.filter(entry)) continue;
            if (!visit_(entry)) {
                stopped_ = true;
                return;
            }
            if (is_dir && may_descend(entry.depth)) {
                // The subfolder's level is popped before the stop check, so the stack stays
                // balanced when the walk ends early.
                stack_->push(entry.path);
                enter(entry.path, entry.depth);
                stack_->pop();
                if (stopped_) return;
            }
        }
    }

    const WalkOptions& options_;
    const std::function<bool(const WalkEntry&)>& visit_;
    // Borrowed from run(), which must set it before enter() is called.
    IgnoreStack* stack_ = nullptr;
    bool stopped_ = false;
};

}  // namespace

void walk(const fs::path& start, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit) {
    Walker(options, visit).run(start);
}

bool compare_file_names(std::string_view a, std::string_view b) {
    // char_traits<char> compares as unsigned char, so this is byte order.
    return a.compare(b) < 0;
}

}  // namespace velmoran::projects
