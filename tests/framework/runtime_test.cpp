#include "framework/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "framework/clock.h"
#include "log/log.h"
#include "support/thread_sleep.h"

namespace velmoran::framework {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::seconds(30);

template <class T>
T run_on_workers(Runtime& runtime, asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (future.wait_for(kLimit) != std::future_status::ready) throw std::runtime_error("task hung");
    return future.get();
}

TEST(Runtime, IpcThreadRunsJobsOneAfterAnotherInArrivalOrder) {
    Runtime runtime;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    for (int i = 0; i < 50; ++i)
        runtime.post_ipc([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 49) done.set_value();
        });
    ASSERT_EQ(done.get_future().wait_for(kLimit), std::future_status::ready);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    for (auto id : threads)
        EXPECT_EQ(id, runtime.ipc_thread_id());
    EXPECT_NE(runtime.ipc_thread_id(), std::this_thread::get_id());
}

// The IPC thread looks for the next call for a moment after each one; then, with nothing more to do,
// it must sleep, or an idle app would keep a core busy. Checked after a burst and after a single call,
// and a call that comes once it sleeps still runs.
TEST(Runtime, IpcThreadSleepsOnceItHasRunOutOfWork) {
    Runtime runtime;
    std::promise<pid_t> tid;
    runtime.post_ipc([&tid] { tid.set_value(gettid()); });
    const pid_t ipc = tid.get_future().get();
    std::atomic<int> ran = 0;
    for (int i = 0; i < 1000; ++i)
        runtime.post_ipc([&ran] { ++ran; });
    EXPECT_TRUE(testing::sleeps_within(ipc, kLimit)) << "state " << testing::thread_state(ipc);
    EXPECT_EQ(ran.load(), 1000);
    std::promise<void> again;
    runtime.post_ipc([&again] { again.set_value(); });
    ASSERT_EQ(again.get_future().wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(testing::sleeps_within(ipc, kLimit)) << "state " << testing::thread_state(ipc);
}

// A call that throws does not end the IPC thread's loop, its wait for more work included.
TEST(Runtime, IpcThreadGoesOnAfterACallThrows) {
    Runtime runtime;
    runtime.post_ipc([] { throw std::runtime_error("a failing call"); });
    std::promise<void> next;
    runtime.post_ipc([&next] { next.set_value(); });
    EXPECT_EQ(next.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST(Runtime, WorkerCountStaysBetweenTwoAndFour) {
    Runtime picked;
    EXPECT_GE(picked.worker_count(), 2u);
    EXPECT_LE(picked.worker_count(), 4u);
    Runtime three(Runtime::Options{3, nullptr});
    EXPECT_EQ(three.worker_count(), 3u);
}

TEST(Runtime, BlockingGivesTheResultAndResumesOnTheWorkers) {
    Runtime runtime;
    auto main_thread = std::this_thread::get_id();
    auto task = [&]() -> asio::awaitable<std::string> {
        std::thread::id ran_on;
        std::string text = co_await runtime.blocking([&] {
            ran_on = std::this_thread::get_id();
            return std::string("read");
        });
        EXPECT_NE(ran_on, main_thread);
        co_await runtime.blocking([] {});  // a job without a result
        co_return text + " back";
    };
    EXPECT_EQ(run_on_workers(runtime, task()), "read back");
}

TEST(Runtime, BlockingRethrowsTheJobsExceptionInTheTask) {
    Runtime runtime;
    auto task = [&]() -> asio::awaitable<std::string> {
        try {
            co_await runtime.blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return std::string("no exception");
    };
    EXPECT_EQ(run_on_workers(runtime, task()), "disk gone");
}

// Counts the live copies of itself; a copy destroyed twice drives the count below zero.
struct Tracked {
    static inline std::atomic<int> live = 0;
    static inline std::atomic<int> double_frees = 0;
    bool alive = true;
    Tracked() { ++live; }
    Tracked(const Tracked&) { ++live; }
    Tracked(Tracked&& other) noexcept { ++live; }
    ~Tracked() {
        if (!alive) ++double_frees;
        alive = false;
        --live;
    }
};

TEST(Runtime, BlockingDestroysEachCopyOfTheJobOnce) {
    // A job capturing values is moved through the pool and into the coroutine frame; every copy made on
    // the way must be destroyed exactly once. The jobs are named before the co_await, as every caller
    // names them (g++ 12 also destroys a lambda temporary written inside the co_await twice).
    Runtime runtime;
    auto shared = std::make_shared<std::string>("held by the job");
    auto task = [&]() -> asio::awaitable<std::size_t> {
        Tracked tracked;
        auto measure = [tracked, shared] { return shared->size(); };
        std::size_t length = co_await runtime.blocking(std::move(measure));
        auto touch = [tracked, shared]() -> void { (void)shared->size(); };
        co_await runtime.blocking(std::move(touch));
        co_return length;
    };
    EXPECT_EQ(run_on_workers(runtime, task()), std::string("held by the job").size());
    // The pool's thread may still be letting go of its copy as the task resumes: stop the runtime, which
    // joins the pool, before counting.
    runtime.stop();
    EXPECT_EQ(Tracked::double_frees.load(), 0);
    EXPECT_EQ(Tracked::live.load(), 0);
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Runtime, BlockingPoolGrowsWhenEveryThreadIsBusy) {
    // Four jobs that can only finish together: with a fixed number of threads below four they would
    // wait for each other for ever.
    Runtime runtime;
    std::latch all_running(4);
    std::atomic<int> finished = 0;
    std::promise<void> done;
    for (int i = 0; i < 4; ++i)
        runtime.pool().submit([&] {
            all_running.arrive_and_wait();
            if (++finished == 4) done.set_value();
        });
    ASSERT_EQ(done.get_future().wait_for(kLimit), std::future_status::ready);
    EXPECT_GE(runtime.pool().threads(), 4u);
}

TEST(Runtime, AnExceptionLeavingASpawnedTaskIsLogged) {
    std::promise<std::string> logged;
    log::set_sink([&](log::Level level, std::string_view target, std::string_view message) {
        logged.set_value(fmt::format("{} {}: {}", log::level_name(level), target, message));
    });
    {
        Runtime runtime;
        runtime.spawn([]() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }());
        auto f = logged.get_future();
        ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
        EXPECT_EQ(f.get(), "ERROR velmoran_lib::runtime: task failed: boom");
    }
    log::set_sink(nullptr);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
    auto clock = std::make_shared<ManualClock>(1000);
    Runtime runtime(Runtime::Options{2, clock});
    std::vector<int> woke;
    std::mutex m;
    auto sleeper = [&](int ms) -> asio::awaitable<void> {
        co_await runtime.sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard lock(m);
        woke.push_back(ms);
    };
    auto a = asio::co_spawn(runtime.executor(), sleeper(60'000), asio::use_future);
    auto b = asio::co_spawn(runtime.executor(), sleeper(300'000), asio::use_future);
    ASSERT_TRUE(clock->wait_for_sleepers(2, kLimit));
    EXPECT_EQ(clock->now_ms(), 1000);

    clock->advance(59'999ms);
    EXPECT_EQ(clock->sleepers(), 2u);
    clock->advance(1ms);
    ASSERT_EQ(a.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(240'000ms);
    ASSERT_EQ(b.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(woke, (std::vector<int>{60'000, 300'000}));
    EXPECT_EQ(clock->now_ms(), 301'000);
}

TEST(ManualClock, AZeroSleepDoesNotWaitForAdvance) {
    auto clock = std::make_shared<ManualClock>();
    Runtime runtime(Runtime::Options{2, clock});
    auto task = [&]() -> asio::awaitable<int> {
        co_await runtime.sleep_for(0ms);
        co_return 7;
    };
    EXPECT_EQ(run_on_workers(runtime, task()), 7);
}

TEST(SystemClock, SleepCompletesAndWallTimeIsInMilliseconds) {
    Runtime runtime;
    auto task = [&]() -> asio::awaitable<int> {
        co_await runtime.sleep_for(1ms);
        co_return 1;
    };
    EXPECT_EQ(run_on_workers(runtime, task()), 1);
    // Milliseconds since the epoch are 13 digits for the next few centuries; seconds would be 10.
    EXPECT_EQ(std::to_string(SystemClock().now_ms()).size(), 13u);
}

}  // namespace
}  // namespace velmoran::framework
