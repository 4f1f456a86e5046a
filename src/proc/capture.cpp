/*
 * Polls both output pipes and the child's exit together, appending what arrives to the two output
 * strings, until both pipes are closed and the exit is seen. One deadline bounds each poll; the
 * exit may pull it closer, so that pipes held open by a descendant end the loop without counting
 * as a timeout. Timeout, abandonment and system errors leave through one helper that kills the
 * tree before returning.
 */
#include "proc/capture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "proc/tree.h"

namespace velmoran::proc_guard {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks for the exit when the system gives no process handle to wait on.
constexpr auto kExitLookInterval = std::chrono::milliseconds(20);

int remaining_ms(Clock::time_point deadline) {
    // Rounded up, so 0.4 ms left gives 1 and not an early 0, which the caller takes as the
    // deadline having passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

Result<Captured> capture_output(Child& child, const CaptureLimits& limits) {
    Process& process = *child.process;
    // The child is ours and not yet reaped, so its number still names it.
    UniqueFd exit_handle(proc_tree::pidfd_open(process.id()));
    std::array<UniqueFd*, 2> pipes = {&child.stdout_pipe, &child.stderr_pipe};
    Captured captured;
    bool exited = false;
    Clock::time_point deadline = limits.deadline;

    // Output read so far is returned with the result, but status keeps its default.
    auto end_tree = [&](Captured::End end) {
        kill_process_tree(process);
        captured.end = end;
        return captured;
    };

    // Both pipes are drained at once: a child that fills one while we wait on the other would stall.
    while (pipes[0]->get() >= 0 || pipes[1]->get() >= 0 || !exited) {
        const int left = remaining_ms(deadline);
        if (left == 0) {
            // Only a deadline shortened by the grace period ends as a normal exit; at the caller's
            // own deadline it is a timeout.
            if (exited && limits.grace_after_exit && deadline < limits.deadline) break;
            return end_tree(Captured::End::TimedOut);
        }
        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        for (auto* pipe : pipes)
            if (pipe->get() >= 0) fds[count++] = {pipe->get(), POLLIN, 0};
        // An ended child's handle stays readable, so polling it again would make the loop spin.
        const bool wait_on_handle = exit_handle && !exited;
        if (wait_on_handle) fds[count++] = {exit_handle.get(), POLLIN, 0};
        if (limits.abandon_fd >= 0) fds[count++] = {limits.abandon_fd, POLLIN, 0};
        int timeout = left;
        if (!exit_handle && !exited) timeout = std::min<int>(timeout, static_cast<int>(kExitLookInterval.count()));
        if (::poll(fds.data(), count, timeout) < 0) {
            if (errno == EINTR) continue;
            // Saved first, since the calls made by the kill can overwrite errno.
            const int code = errno;
            end_tree(Captured::End::Exited);
            return fail(os_error_text(code));
        }
        bool just_exited = false;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == limits.abandon_fd) return end_tree(Captured::End::Abandoned);
            if (wait_on_handle && fds[i].fd == exit_handle.get()) {
                // The exit is only noted here, not reaped, so a later tree kill can still use the
                // child's number.
                just_exited = true;
                continue;
            }
            const std::size_t which = fds[i].fd == pipes[0]->get() ? 0 : 1;
            char buffer[16384];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                const int code = errno;
                end_tree(Captured::End::Exited);
                return fail(os_error_text(code));
            }
            if (n == 0) {
                pipes[which]->reset();
                continue;
            }
            std::string& out = captured.output[which];
            // With max_bytes 100 and 90 held, a read of 50 keeps 10. The rest is dropped but still
            // read, so the child never stalls on a full pipe.
            const std::size_t room = limits.max_bytes - std::min(limits.max_bytes, out.size());
            out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
        if (!exit_handle && !exited) just_exited = process.try_wait().has_value();
        if (just_exited && !exited) {
            exited = true;
            if (limits.grace_after_exit)
                deadline = std::min(limits.deadline, Clock::now() + *limits.grace_after_exit);
        }
    }

    captured.status = process.wait();
    captured.end = Captured::End::Exited;
    return captured;
}

}  // namespace velmoran::proc_guard
