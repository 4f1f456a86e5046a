/*
 * Blocks SIGPIPE in the calling thread only, writes once, then restores the thread's mask and the
 * write's errno.
 */
#include "base/no_sigpipe.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace velmoran {

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending_before;
    sigpending(&pending_before);
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    // A SIGPIPE pending beforehand isn't this write's and stays; one raised here must be taken
    // before unblocking, which would deliver it.
    if (written < 0 && error == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_set, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

}  // namespace velmoran
