// copy.cpp: test copies of a project.
#include "projects/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "projects/fd_copy.h"
#include "projects/paths.h"

namespace velmoran::project_copy {

namespace {

// Folders a test copy goes without, at whatever depth they stand.
constexpr std::array<std::string_view, 7> kLeftOutAnywhere{".git",   ".idea",         ".cache",     ".turbo",
                                                           ".gradle", ".parcel-cache", "__pycache__"};
// Left out at the project's top level alone: "build" is skipped, while "src/build" is copied like
// other folders.
constexpr std::array<std::string_view, 6> kLeftOutAtTop{"dist", "build", "out", "target", ".next", "coverage"};
// Dependency folders, which the copy reaches through a symlink to the project's own. A write
// through such a link would land in the project, so resolve_copy_path refuses paths in them; a
// name added here is covered by both.
constexpr std::array<std::string_view, 3> kLinkedAnywhere{"node_modules", ".venv", "venv"};
constexpr std::array<std::string_view, 2> kLinkedAtTop{"vendor", "Pods"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

enum class Treatment { LeftOut, Linked, Copied };

// Decides by name alone. top_level is true just for direct children of the project, so "vendor" is
// linked there and copied when it lies deeper.
Treatment folder_treatment(std::string_view name, bool top_level) {
    if (among(kLeftOutAnywhere, name) || (top_level && among(kLeftOutAtTop, name))) return Treatment::LeftOut;
    if (among(kLinkedAnywhere, name) || (top_level && among(kLinkedAtTop, name))) return Treatment::Linked;
    return Treatment::Copied;
}

// The names of the copies this process has made and not yet released: a sweep passes them over, so that
// removing one project never takes away another's copy in use. A name enters before its folder exists.
std::mutex live_mutex;
// Guarded by live_mutex, since copies can be made, released and swept on different threads.
std::set<std::string> live_names;

void add_live(const std::string& name) {
    std::lock_guard lock(live_mutex);
    live_names.insert(name);
}
void drop_live(const std::string& name) {
    std::lock_guard lock(live_mutex);
    live_names.erase(name);
}
bool is_live(const std::string& name) {
    std::lock_guard lock(live_mutex);
    return live_names.contains(name);
}

const std::string kTooBig =
    "This project is too big for a test copy (over 50,000 files or 1 GB besides dependency and build folders). "
    "Turn off \"Check changes in a test copy\" in its settings.";

// Copies bytes, mode and times. The file is checked again through the open descriptor, because the
// path may have changed since it was listed; O_NONBLOCK keeps a FIFO put there from holding the
// open.
Result<void> copy_one_file(const fs::path& source, const fs::path& destination) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!in) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return {};  // replaced by something else since the listing
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(os_error_text(errno));
    TRY(projects::copy_file_contents(in.get(), out.get()));
    // Set through the descriptor, so the process's umask doesn't take bits away as it would at
    // creation.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(os_error_text(errno));
    // Set after the bytes are written, since writing would move the modification time again. Tools
    // that compare file times then see the project's times in the copy.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(os_error_text(errno));
    if (::close(out.release()) != 0) return fail(os_error_text(errno));
    return {};
}

// Removes what `dir` holds; never follows a link.
void remove_contents(int dir) {
    // closedir closes the descriptor its listing was opened on. The duplicate goes to the listing,
    // so the caller's `dir` stays usable for the removals below.
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    // The names are gathered before anything is removed, because a listing read while its folder
    // changes may skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        struct stat st {};
        // The entry itself is looked at, not a link's target. A linked node_modules therefore
        // counts as a non-folder and just the link is unlinked; following it would empty the
        // project's own dependencies.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // One descriptor stays open for each level of depth. Failures are passed over here: a
            // leftover entry makes the rmdir of its parent fail, and remove_tree reports that at
            // the top.
            if (child) remove_contents(child.get());
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
}

// Carries out one change inside the copy. It doesn't compare the `expected` hashes and records no
// steps, since the copy is thrown away as a whole. Each path goes through resolve_copy_path first,
// before any folder is made for it.
Result<void> apply_in_copy(const fs::path& copy, const project_changes::Change& change) {
    using namespace project_changes;
    auto make_parent = [](const fs::path& target) -> Result<void> {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(os_error_text(ec.value()));
        return {};
    };
    if (const auto* w = std::get_if<Write>(&change)) {
        const fs::path target = TRY(resolve_copy_path(copy, w->path));
        TRY(make_parent(target));
        UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        std::string_view rest = w->text;
        // Holds the first error of the open, the writes and the close, so one message serves all
        // three. An interrupted write leaves it at 0 and is tried again.
        int code = fd ? 0 : errno;
        while (code == 0 && !rest.empty()) {
            const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno != EINTR) code = errno;
            if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (code == 0 && fd && ::close(fd.release()) != 0) code = errno;
        if (code != 0) return fail(w->path + " couldn't be written in the test copy: " + os_error_text(code));
        return {};
    }
    if (const auto* f = std::get_if<Folder>(&change)) {
        const fs::path target = TRY(resolve_copy_path(copy, f->path));
        std::error_code ec;
        fs::create_directories(target, ec);
        // A folder that already stands gives no error, so repeating this change does no harm.
        if (ec) return fail(os_error_text(ec.value()));
        return {};
    }
    if (const auto* m = std::get_if<Move>(&change)) {
        const fs::path from = TRY(resolve_copy_path(copy, m->from));
        const fs::path to = TRY(resolve_copy_path(copy, m->to));
        TRY(make_parent(to));
        if (::rename(from.c_str(), to.c_str()) != 0)
            return fail(m->from + " couldn't be moved in the test copy: " + os_error_text(errno));
        return {};
    }
    const auto& d = std::get<Delete>(change);
    const fs::path target = TRY(resolve_copy_path(copy, d.path));
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        // A path that is already gone is what the deletion wanted, so it counts as done.
        if (errno == ENOENT) return {};
        return fail(os_error_text(errno));
    }
    if (S_ISDIR(st.st_mode)) return remove_tree(target);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
}

}  // namespace

// Splits at both slash kinds and drops empty pieces. "src//a\b" gives "src", then nothing between
// the two slashes, then "a" and "b"; an empty path gives no segments. The views point into `path`,
// which must outlive them.
std::vector<std::string_view> split_path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

Result<fs::path> test_copies_dir(const fs::path& data_dir) {
    // An empty data folder would make the result a relative path, under whatever folder the
    // process runs in.
    if (data_dir.empty()) return fail(std::string("the application data folder is unknown"));
    return data_dir / "test-copies";
}

TestCopy::TestCopy(fs::path dir, fs::path canonical, std::string name)
    : dir_(std::move(dir)), canonical_(std::move(canonical)), name_(std::move(name)) {}

// The name marks ownership: release does nothing without one. It is exchanged for an empty string
// because a plain move doesn't promise to leave the source empty, and two owners would remove the
// folder twice.
TestCopy::TestCopy(TestCopy&& other) noexcept
    : dir_(std::move(other.dir_)), canonical_(std::move(other.canonical_)), name_(std::exchange(other.name_, {})) {}

TestCopy& TestCopy::operator=(TestCopy&& other) noexcept {
    if (this != &other) {
        // The copy held so far is removed before its paths are overwritten; afterwards nothing
        // would know where it is.
        release();
        dir_ = std::move(other.dir_);
        canonical_ = std::move(other.canonical_);
        name_ = std::exchange(other.name_, {});
    }
    return *this;
}

TestCopy::~TestCopy() {
    release();
}

void TestCopy::release() {
    // Covers moved-from values and a second call.
    if (name_.empty()) return;
    (void)remove_tree(dir_);
    // Dropped after the removal, so a sweep running meanwhile doesn't start on the same folder.
    drop_live(name_);
    name_.clear();
}

// Copies the project, then applies the changes in the order given, so a later change sees the
// results of earlier ones. The name is registered before the folder exists; the other way round, a
// sweep between the two steps could remove the new folder.
Result<TestCopy> create_test_copy(const fs::path& project, const fs::path& test_copies,
                                  const std::vector<project_changes::Change>& changes) {
    const std::string name = "copy-" + hex::random(6);
    add_live(name);
    const fs::path folder = test_copies / name;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        drop_live(name);
        return fail("The test copy couldn't be made: " + os_error_text(ec.value()));
    }
    // The canonical form is needed because resolve_write_path expects its root without links or
    // dots.
    auto canonical = projects::canonical_path(folder);
    if (!canonical) {
        drop_live(name);  // the empty folder is the next sweep's
        return fail("The test copy couldn't be made: " + canonical.error().message);
    }
    // From here the value owns the folder: a failure below removes it when `copy` goes.
    TestCopy copy(*canonical, *canonical, name);
    CopyCounters counters;
    // A failure here or in a change below returns early, and the destructor of `copy` removes the
    // partial folder and drops its live name.
    TRY(copy_project_tree(project, copy.dir(), true, counters));
    for (const auto& change : changes)
        TRY(apply_in_copy(copy.canonical(), change));
    return copy;
}

// Copies one folder level and calls itself for the levels below. `destination` must exist already.
// The counters are passed by reference through the whole recursion, so the limits hold for the
// tree and not for each folder.
Result<void> copy_project_tree(const fs::path& source, const fs::path& destination, bool top_level,
                               CopyCounters& counters) {
    UniqueFd dir(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* listing = dir ? ::fdopendir(::dup(dir.get())) : nullptr;
    if (!listing) return fail(source.native() + " couldn't be read: " + os_error_text(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        // A Linux listing carries no sizes: one fstatat per entry, not following links.
        struct stat st {};
        // An entry that vanished since the listing is skipped, so a project in use can still be
        // copied.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const fs::path from = source / name;
        const fs::path to = destination / name;
        // The project's own links are not carried over: the copy's links are the dependency
        // folders made below.
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            switch (folder_treatment(name, top_level)) {
                case Treatment::LeftOut:
                    continue;
                case Treatment::Linked:
                    if (::symlink(from.c_str(), to.c_str()) != 0)
                        return fail(from.native() + " couldn't be linked into the test copy: " + os_error_text(errno));
                    continue;
                case Treatment::Copied:
                    if (::mkdir(to.c_str(), 0777) != 0)
                        return fail("The test copy couldn't be made: " + os_error_text(errno));
                    TRY(copy_project_tree(from, to, false, counters));
                    continue;
            }
        }
        if (!S_ISREG(st.st_mode)) continue;  // FIFOs, sockets and devices are not files to copy
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // A file over the single-file limit is left out silently and doesn't count towards the
        // totals.
        if (size > kMaxCopiedFileBytes) continue;
        counters.files += 1;
        counters.bytes += size;
        // Tested before the file is copied, so the one that crosses a limit costs no copying.
        // Exactly kMaxCopyFiles files pass; one more fails.
        if (counters.files > kMaxCopyFiles || counters.bytes > kMaxCopyBytes) return fail(kTooBig);
        if (auto copied = copy_one_file(from, to); !copied)
            return fail(from.native() + " couldn't be copied: " + copied.error().message);
    }
    return {};
}

Result<fs::path> resolve_copy_path(const fs::path& copy, std::string_view path) {
    const auto segments = split_path_segments(path);
    // Mirrors folder_treatment on a path: "src/node_modules/a.js" and "vendor/a.js" are refused
    // here, while "src/vendor/a.js" goes on, since that folder was copied.
    const bool shared =
        std::any_of(segments.begin(), segments.end(),
                    [](std::string_view s) { return among(kLinkedAnywhere, s); }) ||
        (!segments.empty() && among(kLinkedAtTop, segments.front()));
    if (shared)
        return fail(std::string(path) + " is inside a dependency folder, which a test copy shares with the project.");
    return project_changes::resolve_write_path(copy, path);
}

// Empties the folder and then removes it. A link in place of the folder is refused by O_NOFOLLOW,
// so its target is not emptied. If some entry couldn't be removed, rmdir fails and its error is
// the answer.
Result<void> remove_tree(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(os_error_text(errno));
    remove_contents(dir.get());
    if (::rmdir(folder.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

// Clears out copies that no TestCopy of this process holds, such as those left by an earlier run.
// With a project id it also removes that project's "target-" folder; without one, such folders
// stay. Failures are ignored, so leftovers wait for the next sweep.
void sweep_test_copies(const fs::path& test_copies, const std::optional<std::string>& project_id) {
    std::error_code ec;
    fs::directory_iterator it(test_copies, ec);
    if (ec) return;
    const std::string target = project_id ? "target-" + *project_id : std::string();
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(utf8::lossy(it->path().filename().native()));
    }
    for (const auto& name : names) {
        // The prefix limits the sweep to names create_test_copy gives; other entries are left
        // alone.
        const bool copy = name.starts_with("copy-") && !is_live(name);
        if (copy || (project_id && name == target)) (void)remove_tree(test_copies / name);
    }
}

}  // namespace velmoran::project_copy

namespace velmoran::project_copy {

boost::asio::awaitable<Result<TestCopy>> create_task(framework::Runtime& runtime, fs::path project,
                                                     fs::path test_copies,
                                                     std::vector<project_changes::Change> changes) {
    // The job owns its paths and changes, so it doesn't depend on the caller's values while it
    // runs.
    return runtime.blocking([project = std::move(project), test_copies = std::move(test_copies),
                             changes = std::move(changes)] { return create_test_copy(project, test_copies, changes); });
}

boost::asio::awaitable<Result<TestCopy>> make_copy(framework::Runtime& runtime, fs::path project,
                                                   fs::path test_copies,
                                                   std::vector<project_changes::Change> changes) {
    // Ordinary failures come back inside the Result. The catch is for exceptions, such as a failed
    // allocation, so that callers have one kind of error to handle.
    try {
        co_return co_await create_task(runtime, std::move(project), std::move(test_copies), std::move(changes));
    } catch (const std::exception& e) {
        co_return fail(
            fmt::format("The test copy couldn't be made: the copying stopped unexpectedly ({})", e.what()));
    }
}

// An id that passes has no slash or dot, so joined into a name like "target-" plus id it stays one
// folder name. The ranges are spelled out because isalnum depends on the locale.
bool plain_project_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

boost::asio::awaitable<void> release_task(framework::Runtime& runtime, TestCopy copy) {
    // Removing a big tree takes time, so the last reference is dropped inside the blocking job.
    // The shared pointer lets the lambda be copied although a TestCopy can't be; if the job is
    // dropped without running, destroying it still releases the copy.
    return runtime.blocking([held = std::make_shared<TestCopy>(std::move(copy))]() mutable { held.reset(); });
}

}  // namespace velmoran::project_copy
