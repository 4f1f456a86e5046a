// child_output.h: reading a child's two output pipes to their ends and then its exit, on the async
// runtime; shared by one-shot runs and running apps. The child is owned by a TreeOwner until its end
// is decided, so a task dropped part-way still ends the whole tree.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "framework/runtime.h"
#include "proc/guard.h"

namespace velmoran::project_run {

// Each read takes at most this much from one pipe.
inline constexpr std::size_t kReadBytes = 8'192;

class TreeOwner {
public:
    TreeOwner(framework::BlockingPool& pool, std::shared_ptr<proc_guard::Process> process)
        : pool_(&pool), process_(std::move(process)) {}
    TreeOwner(TreeOwner&& other) noexcept : pool_(other.pool_), process_(std::move(other.process_)) {}
    TreeOwner& operator=(TreeOwner&&) = delete;
    TreeOwner(const TreeOwner&) = delete;
    TreeOwner& operator=(const TreeOwner&) = delete;
    // Still owned: the tree is ended on the blocking pool.
    ~TreeOwner();
    proc_guard::Process& process() { return *process_; }
    std::shared_ptr<proc_guard::Process> take() { return std::move(process_); }

private:
    framework::BlockingPool* pool_;
    std::shared_ptr<proc_guard::Process> process_;
};

struct ChildStreams {
    std::array<boost::asio::posix::stream_descriptor, 2> pipes;  // standard output, standard error
    std::optional<boost::asio::posix::stream_descriptor> exit;  // readable once the child has ended (a pidfd)
};

// One command line through /bin/sh in `folder`: no input, two output pipes, and a session of its own,
// so that a hang-up or a signal meant for the app's terminal never reaches it.
proc_guard::Command piped_shell_command(const std::filesystem::path& folder, std::string_view line);
// "The command couldn't start: {error}".
std::string start_error(std::string_view error);

// Takes the child's two pipes (and a handle on its exit) onto `executor`; fails with `no_output`.
Result<ChildStreams> open_streams(const boost::asio::any_io_executor& executor, proc_guard::Child& child,
                                  std::string_view no_output);

// Reads both pipes to their ends, handing each chunk to `push` as it arrives, then waits for the exit.
// A pipe with data is read without a wait and each round starts at the other pipe, so a flood on one
// never starves the other. None when the status could not be read. `push` must outlive the wait.
boost::asio::awaitable<std::optional<proc_guard::ExitStatus>> read_to_exit(
    ChildStreams& streams, proc_guard::Process& process, const std::function<void(std::string_view)>& push);

}  // namespace velmoran::project_run
