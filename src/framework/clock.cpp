/*
 * Supplies time and sleeping in two forms: one follows the system's clocks and asio timers, the
 * other moves only when told to. The manual clock keeps its time and its list of sleepers under
 * one mutex. A sleep adds an entry, and advancing, cancelling or dropping takes it out again;
 * whoever removes the entry decides how the sleep ends. Wake functions run after the mutex is
 * released, because the tasks they resume may call the clock again.
 */
#include "framework/clock.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "base/once.h"

namespace velmoran::framework {

namespace asio = boost::asio;

std::int64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
    return std::chrono::steady_clock::now();
}

asio::awaitable<void> SystemClock::sleep_for(std::chrono::milliseconds span) {
    // The timer lives in the coroutine's frame and runs on its executor; a cancelled wait surfaces
    // as an exception from co_await.
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
}

ManualClock::ManualClock(std::int64_t start_ms) : now_ms_(start_ms), start_ms_(start_ms) {}

std::int64_t ManualClock::now_ms() const {
    std::lock_guard lock(mutex_);
    return now_ms_;
}

// Counts from the clock's start, not from its calendar time: started at 1000 and advanced by 250,
// it reads 250 ms.
std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_ - start_ms_));
}

asio::awaitable<void> ManualClock::sleep_for(std::chrono::milliseconds span) {
    // Fixed from the time at the call. If the clock advances before the sleeper is listed,
    // add_sleeper sees the passed deadline and wakes it at once.
    const std::int64_t deadline = now_ms() + span.count();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this, deadline](auto handler) {
            auto complete = std::make_shared<const PostOnce<decltype(handler)>>(std::move(handler));
            std::uint64_t id = 0;
            {
                std::lock_guard lock(mutex_);
                id = next_sleeper_++;
            }
            // A cancelled sleep (the losing side of a race) leaves the clock at once, as a timer would.
            // The slot's handler holds the sleep weakly: the slot often lives in the very task that sleeps,
            // and a strong hold would keep that task alive after the clock dropped its sleeper.
            auto slot = asio::get_associated_cancellation_slot(complete->handler());
            if (slot.is_connected())
                slot.assign([this, id, weak = std::weak_ptr(complete)](asio::cancellation_type) {
                    auto held = weak.lock();
                    // Only a cancel that still finds the sleeper completes it; once advance has
                    // taken the entry, the normal wake stands. The held pointer keeps the handler
                    // alive while the entry, its other owner, is erased.
                    if (held && remove_sleeper(id))
                        (*held)(boost::system::error_code(asio::error::operation_aborted));
                });
            add_sleeper(deadline, id, [complete] { (*complete)(boost::system::error_code()); });
        },
        asio::use_awaitable);
}

// A span of zero or less is already due and is never listed, so each listed sleeper has its
// deadline ahead of the clock.
void ManualClock::add_sleeper(std::int64_t deadline_ms, std::uint64_t id, std::function<void()> wake) {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        if (deadline_ms <= now_ms_)
            due = true;
        else
            sleepers_.push_back({deadline_ms, id, std::move(wake)});
    }
    changed_.notify_all();
    if (due) wake();
}

// Tells the caller whether it won the entry; false means the sleeper was woken, dropped or never
// listed.
bool ManualClock::remove_sleeper(std::uint64_t id) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        auto at = std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.id == id; });
        if (at != sleepers_.end()) {
            sleepers_.erase(at);
            removed = true;
        }
    }
    if (removed) changed_.notify_all();
    return removed;
}

// Time jumps in one step before anyone wakes. At 0 with sleepers due at 30 and 10, advancing by 50
// wakes the one for 10 first, then the one for 30, and both read 50. A sleep begun by either
// counts from 50.
void ManualClock::advance(std::chrono::milliseconds span) {
    std::vector<Sleeper> due;
    {
        std::lock_guard lock(mutex_);
        now_ms_ += span.count();
        // Both stable steps keep sleepers with equal deadlines in the order they were added.
        auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                           [&](const Sleeper& s) { return s.deadline_ms > now_ms_; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(sleepers_.end()));
        sleepers_.erase(split, sleepers_.end());
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Sleeper& a, const Sleeper& b) { return a.deadline_ms < b.deadline_ms; });
    for (auto& s : due)
        s.wake();
    changed_.notify_all();
}

// These sleeps never complete: their wake functions are destroyed unused. That happens at the end
// of the method, outside the lock, since destroying a handler may run code that calls the clock.
void ManualClock::drop_sleepers() {
    std::vector<Sleeper> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(sleepers_);
    }
    changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

// The list is in order of adding, not of deadline, so all of it is scanned. Advancing by the
// result wakes the earliest sleeper.
std::optional<std::chrono::milliseconds> ManualClock::next_wake() const {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return std::nullopt;
    std::int64_t earliest = sleepers_.front().deadline_ms;
    for (const Sleeper& sleeper : sleepers_)
        earliest = std::min(earliest, sleeper.deadline_ms);
    return std::chrono::milliseconds(earliest - now_ms_);
}

// The limit is real time, not this clock's. True as soon as at least that many sleep, so a count
// of 0 returns at once.
bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

// Matches the time still left, not the span first asked for: a sleep of 100 ms after an advance of
// 40 is found as 60.
bool ManualClock::wait_for_sleep(std::chrono::milliseconds span, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return std::any_of(sleepers_.begin(), sleepers_.end(),
                           [&](const Sleeper& s) { return s.deadline_ms - now_ms_ == span.count(); });
    });
}

}  // namespace velmoran::framework
