// wait_deadlines.h: the time limits of the waits on one execution context, kept by one timer.
//
// A wait within a limit (a page step's answer, for one) would otherwise arm a timer of its own and
// cancel it when the answer came: a change of the context's kernel timer and a cancelled handler to run,
// each time. Here a limit is an entry in an ordered list; the one timer is armed for the earliest and
// changed only when a new limit comes before it, so that waits one after another with the same limit
// never touch it.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmoran {

class WaitDeadlines final : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    static inline boost::asio::execution_context::id id;

    struct Key {
        Clock::time_point at;
        std::uint64_t n = 0;  // 0: nothing was kept
        bool operator<(const Key& other) const { return at != other.at ? at < other.at : n < other.n; }
    };

    explicit WaitDeadlines(boost::asio::execution_context& context) : service(context) {}

    // The context's own, for waits whose handlers run on `executor`.
    static WaitDeadlines& of(const boost::asio::any_io_executor& executor) {
        return boost::asio::use_service<WaitDeadlines>(
            boost::asio::query(executor, boost::asio::execution::context));
    }

    // `limit` from now, or the clock's end when that is further than it reaches.
    static Clock::time_point after(Clock::duration limit) {
        const auto now = Clock::now();
        return limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    }

    // Calls `expire` on one of the context's threads once `at` has come, unless forgotten before. Any
    // thread. Nothing is kept (n 0) once the context has shut down.
    Key keep(const boost::asio::any_io_executor& executor, Clock::time_point at,
             std::function<void()> expire) {
        std::lock_guard lock(mutex_);
        if (shut_) return {at, 0};
        const Key key{at, ++next_};
        waits_.emplace(key, std::move(expire));
        if (!timer_) timer_.emplace(executor);
        if (!armed_ || at < armed_at_) arm(at);
        return key;
    }

    // The wait ended otherwise: its `expire` goes unrun. Any thread.
    void forget(const Key& key) {
        if (key.n == 0) return;
        std::function<void()> dropped;
        std::lock_guard lock(mutex_);
        auto it = waits_.find(key);
        if (it == waits_.end()) return;
        dropped = std::move(it->second);  // destroyed after the lock is let go
        waits_.erase(it);
    }

private:
    void shutdown() override {
        std::map<Key, std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        shut_ = true;
        dropped.swap(waits_);
        timer_.reset();
    }

    // With the lock held. A wait armed before is cancelled: its handler sees the error and does nothing.
    void arm(Clock::time_point at) {
        armed_ = true;
        armed_at_ = at;
        timer_->expires_at(at);
        timer_->async_wait([this](boost::system::error_code ec) {
            if (!ec) expire_due();
        });
    }

    void expire_due() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
            if (shut_) return;
            const auto now = Clock::now();
            while (!waits_.empty() && waits_.begin()->first.at <= now) {
                due.push_back(std::move(waits_.begin()->second));
                waits_.erase(waits_.begin());
            }
            if (!waits_.empty()) arm(waits_.begin()->first.at);
        }
        for (auto& expire : due)
            expire();
    }

    std::mutex mutex_;
    std::map<Key, std::function<void()>> waits_;
    std::optional<boost::asio::steady_timer> timer_;  // touched with the lock held only
    bool armed_ = false;
    Clock::time_point armed_at_{};
    std::uint64_t next_ = 0;
    bool shut_ = false;
};

}  // namespace velmoran
