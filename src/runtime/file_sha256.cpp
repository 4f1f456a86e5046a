/*
 * Hashes a file in fixed-size pieces, so memory use doesn't grow with the file. The blocking
 * function does the work, and the coroutine runs it on the blocking pool and turns exceptions into
 * the same kind of failure.
 */
#include "runtime/file_sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace velmoran::models {

Result<std::string> file_sha256_blocking(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(os_error_text(errno));
    sha256::Hasher digest;
    // On the heap because 1 MiB is much for a thread's stack, and left uninitialised because only
    // bytes that read() has filled are used.
    auto buffer = std::make_unique_for_overwrite<char[]>(kDigestReadBytes);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.get(), kDigestReadBytes);
        if (n < 0) {
            // A signal interrupted the read before it delivered anything; trying again loses no
            // data.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        // A read may return less than a full piece, so only the `n` bytes it delivered are hashed.
        digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
    return digest.hex_digest();
}

boost::asio::awaitable<Result<std::string>> file_sha256(framework::Runtime& threads,
                                                        std::filesystem::path path) {
    // Capturing by reference works because `path` lives in the coroutine's frame, which lasts
    // until the awaited job has ended.
    auto job = [&path] { return file_sha256_blocking(path); };
    try {
        co_return co_await threads.blocking(job);
    } catch (const std::exception& e) {
        co_return fail(std::string(e.what()));
    }
}

}  // namespace velmoran::models
