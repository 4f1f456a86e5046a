// terminal.cpp: the input writer and exit watcher threads of a terminal.
#include "projects/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/thread_entry.h"
#include "proc/tree.h"

namespace velmoran::project_term {

namespace {

// How often the watcher looks for the shell's end when the system gives no handle to wait on.
constexpr auto kExitLookInterval = std::chrono::milliseconds(20);

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void start_input_writer(InputReceiver receiver, UniqueFd terminal_input) {
    std::thread([channel = std::move(receiver), fd = std::move(terminal_input)]() mutable {
        velmoran::threads::enter("terminal input");
        // Both are dropped when the writer stops, so later sends see the terminal closed.
        InputReceiver receiver = std::move(channel);
        UniqueFd input = std::move(fd);
        // A shell that is gone turns the next write into SIGPIPE, which would end the whole app.
        // Blocked on this thread only, it stays pending here and the write fails with EPIPE instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // The descriptor is unbuffered, so a completed write is already flushed.
        while (auto chunk = receiver.receive())
            if (!write_all(input.get(), *chunk)) break;
    }).detach();
}

void start_exit_watcher(std::shared_ptr<proc_guard::Process> shell, std::function<void()> remove_entry,
                        std::chrono::milliseconds pause) {
    // Opened here, while the caller knows the shell unreaped, so the handle surely names it.
    UniqueFd exit_handle(proc_tree::pidfd_open(shell->id()));
    std::thread([shell = std::move(shell), exit = std::move(exit_handle), remove_entry = std::move(remove_entry),
                 pause]() mutable {
        velmoran::threads::enter("terminal exit");
        // The shell is left unreaped: until the release has swept its session, the session's number
        // must not pass to another process.
        pollfd wait{exit.get(), POLLIN, 0};
        while (exit && ::poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
        while (!shell->peek())
            std::this_thread::sleep_for(kExitLookInterval);
        std::this_thread::sleep_for(pause);
        try {
            remove_entry();
        } catch (...) {
            // The removal runs on a thread of its own; a failure there has no one to report to.
        }
    }).detach();
}

}  // namespace velmoran::project_term
