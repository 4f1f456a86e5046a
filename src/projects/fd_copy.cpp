/*
 * Moves the rest of one open file to another, first inside the kernel and, once the kernel
 * refuses, through a 64 KiB buffer.
 */
#include "projects/fd_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace velmoran::projects {

Result<void> copy_file_contents(int in, int out) {
    bool plain = false;
    char buffer[64 * 1024];
    while (true) {
        if (!plain) {
            // With null offsets the call reads and advances the descriptors' own positions, so the
            // plain loop picks up exactly where the kernel copy stopped.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return fail(os_error_text(errno));
            plain = true;
        }
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return {};
        for (ssize_t done = 0; done < n;) {
            // write may take fewer bytes than asked, so the loop continues from `done`.
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(os_error_text(errno));
            }
            done += w;
        }
    }
}

}  // namespace velmoran::projects
