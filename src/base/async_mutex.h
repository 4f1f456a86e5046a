// async_mutex.h: a mutex for coroutines. A task that waits for it is suspended, not a thread blocked, so
// a long holder (an engine install, a server stop that waits for its process) costs no worker thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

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

    // Completes once the caller holds the mutex; resumes on the awaiting coroutine's executor.
    boost::asio::awaitable<Guard> lock() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                std::function<void()> resume = PostOnce<decltype(handler)>(std::move(handler));
                {
                    std::lock_guard lock(mutex_);
                    if (held_) {
                        waiters_.push_back(std::move(resume));
                        return;
                    }
                    held_ = true;
                }
                resume();
            },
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
    void unlock() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                held_ = false;
                return;
            }
            // The mutex passes straight to the first waiter, so nobody can slip in between.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next();
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::function<void()>> waiters_;
};

}  // namespace velmoran
