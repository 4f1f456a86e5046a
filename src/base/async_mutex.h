// async_mutex.h: a mutex for coroutines. A task that waits for it is suspended, not a thread blocked, so
// a long holder (an engine install, a server stop that waits for its process) costs no worker thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/once.h"

namespace velmoran {

// One holder at a time; waiters get it in the order they asked. Holds no data of its own.
class AsyncMutex {
public:
    // Holds the mutex until it is destroyed (or released early).
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock();
        }
        bool holds() const { return owner_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once the caller holds the mutex; resumes on the awaiting coroutine's executor. A
    // waiting caller can be cancelled (asio's per-operation cancellation, as `race` does): it leaves the
    // queue and the await throws operation_aborted.
    boost::asio::awaitable<Guard> lock() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(boost::system::error_code)>(Wait{this},
                                                                              boost::asio::use_awaitable);
        co_return Guard(this);
    }

    // The mutex if nobody holds it, without waiting.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(mutex_);
        if (held_) return std::nullopt;
        held_ = true;
        return Guard(this);
    }

private:
    // The initiation of a wait: a named type, since g++ 12 destroys a capturing lambda that is passed
    // straight into a co_await expression twice.
    struct Wait {
        AsyncMutex* owner;

        template <class Handler>
        void operator()(Handler handler) const {
            const PostOnce<Handler> complete(std::move(handler));
            auto slot = boost::asio::get_associated_cancellation_slot(complete.handler());
            std::uint64_t id;
            {
                std::lock_guard lock(owner->mutex_);
                if (!owner->held_) {
                    owner->held_ = true;
                    id = 0;
                } else {
                    id = ++owner->last_waiter_;
                    owner->waiters_.push_back({id, [complete] { complete(boost::system::error_code()); }});
                    // Assigned under the lock, before the mutex can pass to this waiter and resume its
                    // coroutine on another thread, which may then reuse the slot.
                    if (slot.is_connected())
                        slot.assign([owner = owner, id, complete](boost::asio::cancellation_type) {
                            if (owner->forget(id))
                                complete(boost::system::error_code(boost::asio::error::operation_aborted));
                        });
                }
            }
            if (id == 0) complete(boost::system::error_code());
        }
    };

    // Takes a waiter out of the queue; false when the mutex has already passed to it.
    bool forget(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id != id) continue;
            waiters_.erase(it);
            return true;
        }
        return false;
    }

    void unlock() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                held_ = false;
                return;
            }
            // The mutex passes straight to the first waiter, so nobody can slip in between.
            next = std::move(waiters_.front().resume);
            waiters_.pop_front();
        }
        next();
    }

    struct Waiter {
        std::uint64_t id;
        std::function<void()> resume;
    };

    std::mutex mutex_;
    bool held_ = false;
    std::uint64_t last_waiter_ = 0;
    std::deque<Waiter> waiters_;
};

}  // namespace velmoran
