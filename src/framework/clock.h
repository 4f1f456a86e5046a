// clock.h: where the core reads the time. Limits of 60, 300 or 900 seconds are waited on through a
// Clock, so tests swap in a ManualClock and move time forward in one step instead of sleeping.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace velmoran::framework {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time: milliseconds since the Unix epoch.
    virtual std::int64_t now_ms() const = 0;
    // Monotonic time for measuring spans.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Completes once `span` has passed on this clock; resumes on the awaiting coroutine's executor.
    virtual boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds span) = 0;
    // Called by the runtime as it stops: a clock that keeps sleepers itself drops them, so the sleeping
    // coroutines end with their executors instead of outliving them.
    virtual void drop_sleepers() {}
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds span) override;
};

// A clock that stands still until a test advances it. Sleepers wake when the advanced time reaches their
// deadline, in deadline order.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000);

    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds span) override;

    void drop_sleepers() override;

    // Moves time forward and wakes every sleeper whose deadline has come.
    void advance(std::chrono::milliseconds span);
    std::size_t sleepers() const;
    // How far ahead the earliest sleeper's deadline lies; none while nobody sleeps.
    std::optional<std::chrono::milliseconds> next_wake() const;
    // Waits (in real time, at most `limit`) until at least `count` coroutines sleep on this clock.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits (in real time, at most `limit`) until some coroutine sleeps until exactly `span` from now:
    // a particular sleep, where counting sleepers would also count the passing ones.
    bool wait_for_sleep(std::chrono::milliseconds span, std::chrono::milliseconds limit) const;

private:
    struct Sleeper {
        std::int64_t deadline_ms;
        std::uint64_t id;
        std::function<void()> wake;
    };
    void add_sleeper(std::int64_t deadline_ms, std::uint64_t id, std::function<void()> wake);
    // True when the sleeper was still waiting: whoever takes it off owns its wake-up.
    bool remove_sleeper(std::uint64_t id);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::int64_t now_ms_;
    std::int64_t start_ms_;
    std::vector<Sleeper> sleepers_;
    std::uint64_t next_sleeper_ = 1;
};

}  // namespace velmoran::framework
