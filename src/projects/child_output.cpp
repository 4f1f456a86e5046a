/*
 * Runs the output side of a child process on the async runtime. piped_shell_command describes the
 * child, open_streams moves its pipe descriptors into asio streams, and read_to_exit drains them
 * and then waits for the exit. The pipes must be non-blocking, since the reader tries both before
 * it suspends. TreeOwner holds the process meanwhile and ends its tree if it is dropped before
 * take() is called.
 */
#include "projects/child_output.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "base/race.h"
#include "base/unique_fd.h"
#include "proc/tree.h"

namespace velmoran::project_run {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using proc_guard::ExitStatus;
using proc_guard::Process;

namespace {

// How often the exit is looked for when the system gives no process handle to wait on.
constexpr auto kExitLookInterval = std::chrono::milliseconds(20);

bool would_block(const boost::system::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

TreeOwner::~TreeOwner() {
    // Empty after take() or a move, so one owner at most ends the tree. The job holds its own
    // share of the process, which therefore outlives this object until the kill has run.
    if (!process_) return;
    pool_->submit([process = std::move(process_)] { proc_guard::kill_process_tree(*process); });
}

asio::awaitable<std::optional<ExitStatus>> read_to_exit(ChildStreams& streams, Process& process,
                                                        const std::function<void(std::string_view)>& push) {
    std::array<bool, 2> open{true, true};
    std::array<std::array<char, kReadBytes>, 2> buffers;
    std::size_t first = 0;
    while (open[0] || open[1]) {
        bool progressed = false;
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t i = (first + k) % 2;
            if (!open[i]) continue;
            boost::system::error_code error;
            const std::size_t n = streams.pipes[i].read_some(asio::buffer(buffers[i]), error);
            if (error && would_block(error)) continue;
            // A closed pipe counts as progress too, so the loop looks at what is still open before
            // it picks a wait.
            progressed = true;
            // End of stream, or a failed read: either way nothing more comes from this pipe.
            if (error || n == 0) {
                open[i] = false;
                streams.pipes[i].close(error);
                continue;
            }
            push(std::string_view(buffers[i].data(), n));
        }
        // Swaps 0 and 1, so the pipe read second in this round is read first in the next.
        first ^= 1;
        if (progressed) continue;
        // Reached when neither pipe had anything to give. With both open, data on either must wake
        // the loop; a closed pipe can't be waited on, so the other is then awaited alone.
        if (open[0] && open[1])
            co_await race(streams.pipes[0].async_wait(stream_descriptor::wait_read, asio::use_awaitable),
                          streams.pipes[1].async_wait(stream_descriptor::wait_read, asio::use_awaitable));
        else
            co_await streams.pipes[open[0] ? 0 : 1].async_wait(stream_descriptor::wait_read,
                                                               asio::use_awaitable);
    }
    if (streams.exit) {
        co_await streams.exit->async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!process.peek()) {
            timer.expires_after(kExitLookInterval);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // Called once the exit has been seen, because wait() is a plain call and would hold the
    // runtime's thread while the child still ran.
    co_return process.wait();
}

proc_guard::Command piped_shell_command(const std::filesystem::path& folder, std::string_view line) {
    auto command = proc_guard::shell_command(line);
    command.cwd = folder.string();
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    command.new_session = true;
    return command;
}

std::string start_error(std::string_view error) {
    return fmt::format("The command couldn't start: {}", error);
}

Result<ChildStreams> open_streams(const asio::any_io_executor& executor, proc_guard::Child& child,
                                  std::string_view no_output) {
    ChildStreams streams{{stream_descriptor(executor), stream_descriptor(executor)}, std::nullopt};
    std::array<UniqueFd*, 2> fds{&child.stdout_pipe, &child.stderr_pipe};
    for (std::size_t i = 0; i < 2; ++i) {
        boost::system::error_code error;
        streams.pipes[i].assign(fds[i]->get(), error);
        if (error) return fail(std::string(no_output));
        // Given up after the stream has taken the descriptor: released earlier, a failed assign
        // would leak it; kept, it would be closed twice.
        fds[i]->release();
        // Without this, read_some would block the thread on a quiet pipe instead of answering
        // would_block.
        streams.pipes[i].non_blocking(true, error);
        if (error) return fail(std::string(no_output));
    }
    // The child is ours and unreaped, so its number still names it.
    UniqueFd exit_handle(proc_tree::pidfd_open(child.process->id()));
    // A missing handle is no failure: streams.exit stays empty and read_to_exit looks for the exit
    // on a timer.
    if (exit_handle) {
        boost::system::error_code error;
        streams.exit.emplace(executor);
        streams.exit->assign(exit_handle.get(), error);
        if (error)
            streams.exit.reset();
        else
            exit_handle.release();
    }
    return streams;
}

}  // namespace velmoran::project_run
