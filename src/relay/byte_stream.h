// byte_stream.h: the bytes of a streamed HTTP answer, as the HTTP client hands them on and the relay
// consumes them. Each item is a chunk, a transport error with its text, or the end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
// queue itself is unbounded because a streamed answer is consumed as fast as it arrives.
//
// A blocking consumer calls pop(); an asynchronous one installs a waker, which the producer calls
// after every push (on the producer's thread, so it must only schedule work), and then try_pop()s.
// When the consumer stops early it calls close(), and the producer learns from push() returning false
// that it may abort the transfer.
//
// A producer that must not run ahead of a slow consumer (a large download) watches buffered_bytes(),
// pauses its source, and arms a drain notice: its producer waker is called once the unread bytes fall
// to the armed mark, and on every close(), so that a paused producer also learns that nobody reads.
class ByteStream {
public:
    // Returns false once the consumer has closed the stream; the item is dropped then.
    bool push(ByteStreamItem item) {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (auto* chunk = std::get_if<ByteChunk>(&item)) buffered_ += chunk->bytes.size();
            items_.push_back(std::move(item));
            unannounced_ = false;  // this wake covers whatever was queued before
            announced_.store(true, std::memory_order_release);
            waker = waker_;
        }
        wake_consumer(waker);
        return true;
    }

    // Pushes bytes as a chunk, or appends them to the last chunk when the consumer has not taken it
    // yet and it stays within `merge_limit` bytes: a producer that gets its bytes in small pieces
    // then hands a consumer that fell behind a few large chunks instead of many small ones, and one
    // that keeps up still sees every piece at once. Returns false once the stream is closed.
    //
    // With `wake` false a new chunk is queued without waking the consumer: a producer with more
    // pieces on the way calls announce() after the last of them (and before it waits for anything),
    // so that a consumer that keeps up is woken once for all of them rather than once for each.
    bool push_bytes(std::string_view bytes, std::size_t merge_limit, bool wake = true) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            buffered_ += bytes.size();
            auto* last = items_.empty() ? nullptr : std::get_if<ByteChunk>(&items_.back());
            if (last && last->bytes.size() + bytes.size() <= merge_limit) {
                // Grown once to the limit, so the appends that follow neither reallocate nor copy.
                if (last->bytes.capacity() < last->bytes.size() + bytes.size())
                    last->bytes.reserve(merge_limit);
                // The consumer learns of these bytes with the chunk they joined: at once if it was
                // announced, else with the announce that is still owed for it.
                last->bytes.append(bytes);
            } else {
                std::string chunk;
                if (!spares_.empty()) {
                    chunk = std::move(spares_.back());
                    spares_.pop_back();
                }
                chunk.assign(bytes);
                items_.push_back(ByteChunk{std::move(chunk)});
                unannounced_ = true;
            }
        }
        if (wake) announce();
        return true;
    }

    // Wakes the consumer for the chunks push_bytes queued without waking it; nothing when there are none.
    void announce() {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            if (!unannounced_) return;
            unannounced_ = false;
            announced_.store(true, std::memory_order_release);
            waker = waker_;
        }
        wake_consumer(waker);
    }

    // Whether an announced item waits, read without the lock: a consumer that looks for the next item
    // in a loop asks this first, so that its looks neither hold up the producer's pushes nor take a
    // chunk while its pieces are still coming. A hint: an item may also wait when it says no.
    bool looks_ready() const noexcept { return announced_.load(std::memory_order_acquire); }

    std::optional<ByteStreamItem> try_pop() {
        std::unique_lock lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return take_front(lock);
    }

    // The same, handing back the buffer of the chunk before as recycle() does, under the one lock
    // (a buffer that holds no allocation is dropped).
    std::optional<ByteStreamItem> try_pop(std::string&& spent) {
        std::unique_lock lock(mutex_);
        if (spent.capacity() > std::string().capacity()) keep_spare(std::move(spent));
        if (items_.empty()) return std::nullopt;
        return take_front(lock);
    }

    // Waits for the next item. Must not be called after close().
    ByteStreamItem pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        return take_front(lock);
    }

    // A consumer done with a chunk may hand its buffer back (any string will do); push_bytes fills
    // it next. A long answer then cycles through a few buffers whose pages are already mapped and
    // cached, instead of fresh allocations the kernel has to map page by page.
    void recycle(std::string&& spent) {
        std::lock_guard lock(mutex_);
        keep_spare(std::move(spent));
    }

    // The bytes of the chunks pushed and not yet taken.
    std::size_t buffered_bytes() const {
        std::lock_guard lock(mutex_);
        return buffered_;
    }

    // The producer's wake-up for drain notices and the consumer's close; called on the consumer's
    // thread, so it must only schedule work.
    void set_producer_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        producer_waker_ = std::move(waker);
    }

    // Calls the producer waker once the unread bytes are at most `low_water`: at once when they already
    // are (or the stream is closed), otherwise from the take that brings them there.
    void arm_drain(std::size_t low_water) {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            if (buffered_ > low_water && !closed_) {
                drain_mark_ = low_water;
                return;
            }
            drain_mark_.reset();
            waker = producer_waker_;
        }
        if (waker) waker();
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
        std::function<void()> producer;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
            announced_.store(false, std::memory_order_release);
            spares_.clear();
            buffered_ = 0;
            waker_ = nullptr;
            drain_mark_.reset();
            producer = producer_waker_;
        }
        if (producer) producer();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    // Wakes whichever consumer there is, a blocked pop() or an asynchronous one through `waker` (copied
    // under the lock, called outside it, since it may post into the consumer's queue).
    void wake_consumer(const std::function<void()>& waker) {
        ready_.notify_one();
        if (waker) waker();
    }

    void keep_spare(std::string&& spent) {
        if (closed_ || spares_.size() >= kMaxSpares) return;
        spent.clear();
        spares_.push_back(std::move(spent));
    }

    // Takes the front item and, when that drains the stream to the armed mark, tells the producer
    // (outside the lock, since the waker may post into the producer's own queue).
    ByteStreamItem take_front(std::unique_lock<std::mutex>& lock) {
        ByteStreamItem item = std::move(items_.front());
        items_.pop_front();
        // What is left was announced unless a chunk was queued since the last wake.
        announced_.store(!items_.empty() && !unannounced_, std::memory_order_release);
        if (auto* chunk = std::get_if<ByteChunk>(&item)) buffered_ -= chunk->bytes.size();
        if (!drain_mark_ || buffered_ > *drain_mark_) return item;
        drain_mark_.reset();
        std::function<void()> producer = producer_waker_;
        lock.unlock();
        if (producer) producer();
        return item;
    }

    // As many buffers as a producer and a consumer working on one chunk each can be ahead by.
    static constexpr std::size_t kMaxSpares = 4;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ByteStreamItem> items_;
    std::atomic<bool> announced_{false};  // for looks_ready(): an item waits that the consumer was told of
    std::vector<std::string> spares_;
    std::size_t buffered_ = 0;
    std::function<void()> waker_;
    std::function<void()> producer_waker_;
    std::optional<std::size_t> drain_mark_;
    bool unannounced_ = false;  // a chunk was queued without waking the consumer
    bool closed_ = false;
};

}  // namespace velmoran
