#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace velmoran {

namespace {

tl::unexpected<Error> os_failure(int code) {
    return fail(os_error_text(code));
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The body's pages handed to the kernel through a pipe and spliced into the file: the copy into the
// file's pages then happens inside the kernel, several times faster than write() from a large buffer on
// a virtual machine (where the kernel reading our memory is what costs). Each splice returns once its
// bytes are in the file's pages, so the buffer is never read after it returns. Gives how much went in;
// the rest is for write_all.
std::size_t splice_into(int fd, const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPipeBytes = 1 << 20;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;
    UniqueFd out(pipe_fds[0]), in(pipe_fds[1]);
    const std::size_t step =
        ::fcntl(in.get(), F_SETPIPE_SZ, static_cast<int>(kPipeBytes)) > 0 ? kPipeBytes : 65536;
    std::size_t done = 0;
    while (done < size) {
        struct iovec piece = {const_cast<std::uint8_t*>(data + done), std::min(step, size - done)};
        ssize_t given = ::vmsplice(in.get(), &piece, 1, 0);
        if (given <= 0) {
            if (given < 0 && errno == EINTR) continue;
            break;
        }
        ssize_t left = given;
        while (left > 0) {
            ssize_t moved = ::splice(out.get(), nullptr, fd, nullptr, static_cast<std::size_t>(left), 0);
            if (moved < 0 && errno == EINTR) continue;
            // What stays in the pipe never reached the file: the file position is at `done`, and
            // write() goes on from there.
            if (moved <= 0) return done;
            left -= moved;
            done += static_cast<std::size_t>(moved);
        }
    }
    return done;
}

}  // namespace

Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return os_failure(errno);
    const std::size_t spliced = splice_into(fd.get(), bytes.data(), bytes.size());
    TRY(write_all(fd.get(), bytes.data() + spliced, bytes.size() - spliced));
    if (::close(fd.release()) != 0) return os_failure(errno);
    return {};
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return os_failure(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) bytes.resize(bytes.size() + 65536);  // the file grew meanwhile
        ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace velmoran
