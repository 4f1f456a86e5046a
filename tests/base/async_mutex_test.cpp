#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/race.h"

namespace velmoran {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Nothing outside the mutex tells that a waiter is parked in its queue: tests that care about order
// give each waiter a moment to park before starting the next.
void settle() {
    std::this_thread::sleep_for(20ms);
}

TEST(AsyncMutex, WaitersGetTheMutexInTheOrderTheyAsked) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    std::mutex order_lock;
    std::vector<int> order;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.push_back(asio::co_spawn(
            pool,
            [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                std::lock_guard lock(order_lock);
                order.push_back(i);
            },
            asio::use_future));
        settle();
    }
    held->release();
    for (auto& w : waiters)
        w.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock());
}

// A waiter that gives up leaves the queue: the mutex passes over it to the next one, and nothing is
// left holding it once everyone is done.
TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);

    auto gives_up = asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<std::size_t> {
            asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
            auto first = co_await race(mutex.lock(), limit.async_wait(asio::use_awaitable));
            co_return first.index();
        },
        asio::use_future);
    settle();
    bool later_got_it = false;
    auto waits = asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            later_got_it = true;
        },
        asio::use_future);

    EXPECT_EQ(gives_up.get(), 1u);  // the time limit won while the mutex was still held
    held->release();
    waits.get();
    EXPECT_TRUE(later_got_it);
    EXPECT_TRUE(mutex.try_lock()) << "the cancelled waiter must not have been handed the mutex";
}

// Many rounds of a lock racing a zero-length limit on four threads: whichever wins, the mutex is
// free at the end of each round (a waiter both handed the mutex and cancelled would leave it held).
TEST(AsyncMutex, RacingCancellationsNeverStrandTheMutex) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    for (int round = 0; round < 300; ++round) {
        auto held = mutex.try_lock();
        ASSERT_TRUE(held);
        auto contender = asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer limit(co_await asio::this_coro::executor, 0ms);
                auto first = co_await race(mutex.lock(), limit.async_wait(asio::use_awaitable));
                if (first.index() == 0) std::get<0>(first).release();
            },
            asio::use_future);
        std::promise<void> released;
        asio::post(pool, [&] {
            held->release();
            released.set_value();
        });
        contender.get();
        released.get_future().wait();
        ASSERT_TRUE(mutex.try_lock()) << "round " << round;
    }
}

}  // namespace
}  // namespace velmoran
