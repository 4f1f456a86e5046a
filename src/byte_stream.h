// byte_stream.h: the bytes of a streamed HTTP answer, as the HTTP client hands them on and the relay
// consumes them. Each item is a chunk, a transport error with its text, or the end.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmoran {

struct ByteChunk {
    std::string bytes;
    bool operator==(const ByteChunk&) const = default;
};

struct StreamError {
    std::string text;
    bool operator==(const StreamError&) const = default;
};

struct StreamEnd {
    bool operator==(const StreamEnd&) const = default;
};

using ByteStreamItem = std::variant<ByteChunk, StreamError, StreamEnd>;

// One producer (the transfer) and one consumer (the relay loop). Items arrive in the order pushed; the
// queue is unbounded because a streamed answer is consumed as fast as it arrives.
//
// A blocking consumer calls pop(); an asynchronous one installs a waker, which the producer calls
// after every push (on the producer's thread, so it must only schedule work), and then try_pop()s.
// When the consumer stops early it calls close(), and the producer learns from push() returning false
// that it may abort the transfer.
class ByteStream {
public:
    // Returns false once the consumer has closed the stream; the item is dropped then.
    bool push(ByteStreamItem item) {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
            waker = waker_;
        }
        ready_.notify_one();
        if (waker) waker();
        return true;
    }

    std::optional<ByteStreamItem> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        ByteStreamItem item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Waits for the next item. Must not be called after close().
    ByteStreamItem pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        ByteStreamItem item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void set_waker(std::function<void()> waker) {
        bool pending;
        {
            std::lock_guard lock(mutex_);
            waker_ = waker;
            pending = !items_.empty();
        }
        // Items pushed before the waker was installed would otherwise never be announced.
        if (pending && waker) waker();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
        waker_ = nullptr;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ByteStreamItem> items_;
    std::function<void()> waker_;
    bool closed_ = false;
};

}  // namespace velmoran
