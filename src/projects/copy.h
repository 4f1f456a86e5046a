// copy.h: test copies of a project. A copy is a folder "copy-{12 hex}" in the data folder's
// "test-copies", made from the project with its dependency folders linked (directory symlinks: Linux has
// no junctions) rather than copied and its caches and build outputs left out, and the proposed changes
// applied to it alone. Leftover copies are swept at start-up and when a project is removed.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"
#include "projects/changes.h"

namespace velmoran::project_copy {

namespace fs = std::filesystem;

// The segments of a path cut at "/" and "\" alike, empty ones dropped; views into `path`.
std::vector<std::string_view> split_path_segments(std::string_view path);

inline constexpr std::uint64_t kMaxCopiedFileBytes = 104'857'600;
inline constexpr std::uint64_t kMaxCopyFiles = 50'000;
inline constexpr std::uint64_t kMaxCopyBytes = 1'073'741'824;

// The data folder's "test-copies" (not created here).
Result<fs::path> test_copies_dir(const fs::path& data_dir);

// A copy owns its folder: releasing the value removes the folder tree (on a blocking thread, through
// release_task, since that can take long).
class TestCopy {
public:
    TestCopy(fs::path dir, fs::path canonical, std::string name);
    TestCopy(TestCopy&& other) noexcept;
    TestCopy& operator=(TestCopy&& other) noexcept;
    TestCopy(const TestCopy&) = delete;
    TestCopy& operator=(const TestCopy&) = delete;
    ~TestCopy();

    const fs::path& dir() const { return dir_; }
    const fs::path& canonical() const { return canonical_; }

private:
    void release();
    fs::path dir_;
    fs::path canonical_;
    std::string name_;  // the live name; empty once moved from
};

struct CopyCounters {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

Result<TestCopy> create_test_copy(const fs::path& project, const fs::path& test_copies,
                                  const std::vector<project_changes::Change>& changes);

Result<void> copy_project_tree(const fs::path& source, const fs::path& destination, bool top_level,
                               CopyCounters& counters);

Result<fs::path> resolve_copy_path(const fs::path& copy, std::string_view path);

// create_test_copy on the blocking pool.
boost::asio::awaitable<Result<TestCopy>> create_task(framework::Runtime& runtime, fs::path project,
                                                     fs::path test_copies,
                                                     std::vector<project_changes::Change> changes);
// create_task, with a task that ended abnormally worded as the copy's failure.
boost::asio::awaitable<Result<TestCopy>> make_copy(framework::Runtime& runtime, fs::path project,
                                                   fs::path test_copies,
                                                   std::vector<project_changes::Change> changes);
// Releases a copy (removes its folder) on the blocking pool.
boost::asio::awaitable<void> release_task(framework::Runtime& runtime, TestCopy copy);

// A copy that is removed on the blocking pool however its user ends, also when it unwinds; a user that
// ends normally takes it back and awaits release_task, so that nothing of it is left by then.
class CopyHolder {
public:
    explicit CopyHolder(framework::BlockingPool& pool) : pool_(&pool) {}
    ~CopyHolder() {
        if (!copy_) return;
        pool_->submit([held = std::make_shared<TestCopy>(std::move(*copy_))]() mutable { held.reset(); });
    }
    CopyHolder(const CopyHolder&) = delete;
    CopyHolder& operator=(const CopyHolder&) = delete;
    void hold(TestCopy copy) { copy_.emplace(std::move(copy)); }
    const TestCopy& copy() const { return *copy_; }
    std::optional<TestCopy> take() { return std::exchange(copy_, std::nullopt); }

private:
    framework::BlockingPool* pool_;
    std::optional<TestCopy> copy_;
};

// A project id as the commands that name folders after it take it: ASCII letters and digits, at least
// one (a copy's target folder is made from it).
bool plain_project_id(std::string_view id);

// Removes a folder and everything in it; links are removed, never followed. Single entries that can't
// be removed are passed over; the answer is the removal of the folder itself (or its listing).
Result<void> remove_tree(const fs::path& folder);

// Removes every "copy-" folder that no copy of this process is using, and with a project id also that
// project's "target-{id}". Reports nothing.
void sweep_test_copies(const fs::path& test_copies, const std::optional<std::string>& project_id);

}  // namespace velmoran::project_copy
