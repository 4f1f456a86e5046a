/*
 * Drains a transfer's body stream into a file descriptor on the calling thread. The loop pops
 * before it sleeps, and a waker hung on the stream sets a flag that ends the sleep. The caller's
 * callbacks run on this same thread, between pieces, and can end the copy early.
 */
#include "http/body_file.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include "base/os_error.h"

namespace velmoran::http {

namespace {

// Wakes the writer when the transfer has pushed something.
struct PushSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool pushed = false;
};

}  // namespace

std::optional<std::uint64_t> content_length(const Head& head) {
    auto value = head.header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    // Overflow sets `ec`; trailing characters leave `end` short, so "12x" gives none rather than
    // 12.
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A write that takes nothing would repeat for ever; the disk has no room or the file is gone.
        if (n == 0) return fail(os_error_text(ENOSPC));
        // After a partial write only the rest is tried again: 10 bytes with 4 taken leaves 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<BodyEnd> body_to_file(Transfer& transfer, int fd, const BodyToFile& how) {
    ByteStream& body = transfer.body();
    // Shared with the waker, which the transfer may still hold for a moment after we unhook it.
    auto signal = std::make_shared<PushSignal>();
    // Hooked before the first try_pop, so a push between that pop and the wait still leaves
    // `pushed` set.
    body.set_waker([signal] {
        {
            std::lock_guard lock(signal->mutex);
            signal->pushed = true;
        }
        signal->changed.notify_one();
    });
    struct Unhook {
        ByteStream& body;
        ~Unhook() { body.set_waker(nullptr); }
    } unhook{body};

    for (;;) {
        auto item = body.try_pop();
        if (!item) {
            std::unique_lock lock(signal->mutex);
            // The flag is tested under the lock, so an early push returns at once; a stale one
            // costs just an extra try_pop.
            if (!signal->changed.wait_for(lock, how.wait, [&] { return signal->pushed; })) {
                // `idle` runs without the mutex, which the waker needs.
                lock.unlock();
                if (how.idle && how.idle() == BodyStep::Stop) return BodyEnd::Stopped;
                continue;
            }
            signal->pushed = false;
            continue;
        }
        if (auto* chunk = std::get_if<ByteChunk>(&*item)) {
            if (how.arrived && how.arrived() == BodyStep::Stop) return BodyEnd::Stopped;
            TRY(write_all(fd, chunk->bytes));
            if (how.written) how.written(chunk->bytes);
            // Handed back last, because `written` still views these bytes.
            body.recycle(std::move(chunk->bytes));
        } else if (std::holds_alternative<StreamError>(*item)) {
            return BodyEnd::Failed;
        } else {
            return BodyEnd::Complete;
        }
    }
}

}  // namespace velmoran::http
