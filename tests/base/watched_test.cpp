/*
 * Checks how coroutines wait on a Watched value while it is written from outside them. Each test
 * spawns a wait on a thread pool and holds its result as a future, so the test thread can write,
 * close or let time pass and then look at how the wait ended. A wait ends true once its version is
 * passed or its condition holds, and false on a close. Futures are awaited with a limit before
 * get(), so a lost wake-up fails an assertion instead of blocking.
 */
#include "base/watched.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/race.h"

namespace velmoran {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits up to the limit and leaves the result in the future, so get() can still be called
// afterwards.
template <class T>
bool finished(std::future<T>& f, std::chrono::milliseconds within = 5s) {
    return f.wait_for(within) == std::future_status::ready;
}

TEST(Watched, EveryWriteWakesAWatcherAlsoOneThatKeepsTheValue) {
    asio::thread_pool pool(2);
    Watched<bool> flag(false);
    // Taken before the wait is spawned: a write that lands between this read and the coroutine's
    // first step still counts as a version passed.
    const auto seen = flag.version();
    auto woken = asio::co_spawn(pool, flag.changed(seen), asio::use_future);
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(woken.wait_for(0ms), std::future_status::ready);
    flag.set(false);
    ASSERT_TRUE(finished(woken));
    EXPECT_TRUE(woken.get());
    EXPECT_EQ(flag.version(), seen + 1);
    // A version already passed completes at once.
    auto at_once = asio::co_spawn(pool, flag.changed(seen), asio::use_future);
    ASSERT_TRUE(finished(at_once));
    EXPECT_TRUE(at_once.get());
}

TEST(Watched, WaitUntilHoldsOrEndsFalseWhenClosed) {
    asio::thread_pool pool(2);
    Watched<int> value(0);
    auto now = asio::co_spawn(pool, value.wait_until([](const int& v) { return v == 0; }), asio::use_future);
    ASSERT_TRUE(finished(now));
    EXPECT_TRUE(now.get());

    auto later = asio::co_spawn(pool, value.wait_until([](const int& v) { return v == 2; }), asio::use_future);
    value.set(1);  // wakes it, but it keeps waiting
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(later.wait_for(0ms), std::future_status::ready);
    value.set(2);
    ASSERT_TRUE(finished(later));
    EXPECT_TRUE(later.get());

    auto never = asio::co_spawn(pool, value.wait_until([](const int& v) { return v == 9; }), asio::use_future);
    value.close();
    ASSERT_TRUE(finished(never));
    EXPECT_FALSE(never.get());
    EXPECT_TRUE(value.closed());
}

// Writes from another thread as fast as it can: the watcher never misses the last one.
TEST(Watched, NoWriteIsLostToARacingWatcher) {
    asio::thread_pool pool(4);
    for (int round = 0; round < 20; ++round) {
        Watched<int> value(0);
        auto watcher =
            asio::co_spawn(pool, value.wait_until([](const int& v) { return v == 500; }), asio::use_future);
        std::thread writer([&] {
            for (int i = 1; i <= 500; ++i)
                value.set(i);
        });
        // The writer is done before the result is checked, so the value rests at 500 and a watcher
        // that skipped values in between still ends.
        writer.join();
        ASSERT_TRUE(finished(watcher)) << round;
        EXPECT_TRUE(watcher.get());
    }
}

TEST(Watched, ACancelledWaitLeavesNothingBehind) {
    asio::thread_pool pool(2);
    Watched<bool> flag(false);
    auto raced = asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<std::size_t> {
            // The flag stays false during the race, so only the timer can end it; index 1 is its
            // place in the arguments.
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            auto won = co_await race(flag.wait_until([](const bool& on) { return on; }),
                                     timer.async_wait(asio::use_awaitable));
            co_return won.index();
        },
        asio::use_future);
    ASSERT_TRUE(finished(raced));
    EXPECT_EQ(raced.get(), 1u);
    // The cancelled waiter is off the list: a write now wakes nobody and completes nothing twice.
    flag.set(true);
    auto after = asio::co_spawn(pool, flag.wait_until([](const bool& on) { return on; }), asio::use_future);
    ASSERT_TRUE(finished(after));
    EXPECT_TRUE(after.get());
}

}  // namespace
}  // namespace velmoran
