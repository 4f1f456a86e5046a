/*
 * Checks how cancels reach requests registered under an id, whichever of the two comes first.
 * Scripted histories, replayed against a clock moved by hand, cover cancels that arrive before
 * their registration and the moment these are forgotten. For running requests, a cancel marks the
 * signal stopped, while finishing or registering the id again closes it; callbacks and coroutines
 * waiting on the signal are woken. Copies of a signal share one state, so a test can watch through
 * a copy what a registry call does. The final tests use the registry that an app owns and stop the
 * app's runtime under a waiting request.
 */
#include "relay/cancel_registry.h"
#include "base/race.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/runtime.h"
#include "support/test_app.h"

namespace velmoran {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Registration = CancelRegistry::Registration;

// One step of a scripted history: a cancel, time passing, a registration with the stop value it must
// start with, or the finish of the latest registration of an id.
struct Op {
    // The kind decides which other fields count: Cancel and Finish use only the id, Advance only
    // the span, Register the id and starts_stopped.
    enum Kind { Cancel, Advance, Register, Finish } kind;
    std::string id;
    std::chrono::milliseconds span{0};
    bool starts_stopped = false;
};
Op cancel(std::string id) {
    return {Op::Cancel, std::move(id)};
}
Op advance(std::chrono::milliseconds span) {
    return {Op::Advance, "", span};
}
// The flag is an expectation compared with the new signal; the registry is never given it.
Op registers(std::string id, bool starts_stopped) {
    return {Op::Register, std::move(id), 0ms, starts_stopped};
}
Op finish(std::string id) {
    return {Op::Finish, std::move(id)};
}

struct History {
    std::string_view name;
    std::vector<Op> ops;
};

// An early cancel is remembered with its moment, and its age matters only when a later cancel
// names an id that is not running. That is why 61 s alone leaves it in force, while a cancel of
// idle "B" after the same 61 s removes it. The bound is exact: an entry 59,999 ms old stays and
// one 60,000 ms old goes. In the renewal case the second cancel of "A" comes at 40 s, so at 80 s
// its entry is only 40 s old and survives.
TEST(CancelRegistry, RemembersEarlyCancelsUntilALaterCancelPrunesThem) {
    const History histories[] = {
        {"cancel then register within the minute", {cancel("A"), advance(59s), registers("A", true)}},
        {"61 s with no other cancel still starts stopped", {cancel("A"), advance(61s), registers("A", true)}},
        {"a cancel of another idle id after 61 s prunes it",
         {cancel("A"), advance(61s), cancel("B"), registers("A", false), registers("B", true)}},
        {"59.999 s is kept", {cancel("A"), advance(59999ms), cancel("B"), registers("A", true)}},
        {"60.000 s is dropped", {cancel("A"), advance(60000ms), cancel("B"), registers("A", false)}},
        {"a cancel of a running id prunes nothing",
         {cancel("A"), advance(61s), registers("B", false), cancel("B"), registers("A", true)}},
        {"a second cancel renews the moment",
         {cancel("A"), advance(40s), cancel("A"), advance(40s), cancel("B"), registers("A", true)}},
        {"a registration takes the entry",
         {cancel("A"), registers("A", true), finish("A"), registers("A", false)}},
        {"a cancel while running is not remembered",
         {registers("A", false), cancel("A"), finish("A"), registers("A", false)}},
        {"a cancel after finish is remembered",
         {registers("A", false), finish("A"), cancel("A"), registers("A", true)}},
        {"a finish that finds nothing running keeps the early cancel",
         {registers("A", false), finish("A"), cancel("A"), finish("A"), registers("A", true)}},
        {"ids are compared exactly", {cancel("a"), registers("A", false), registers("a", true)}},
    };
    for (const auto& history : histories) {
        // Each history gets its own clock and registry, so no remembered cancel leaks into the
        // next. The clock is declared first because the registry reads it and must be destroyed
        // before it.
        framework::ManualClock clock;
        CancelRegistry registry(clock);
        // Finishing takes a registration, not an id, so the newest one for each id is kept here. A
        // script may finish an id only after registering it, since at() throws for an unknown key.
        std::map<std::string, Registration> latest;
        for (std::size_t i = 0; i < history.ops.size(); ++i) {
            const Op& op = history.ops[i];
            switch (op.kind) {
                case Op::Cancel:
                    registry.cancel(op.id);
                    break;
                case Op::Advance:
                    clock.advance(op.span);
                    break;
                case Op::Register: {
                    auto registration = registry.register_request(op.id);
                    ASSERT_TRUE(registration) << history.name << ", step " << i;
                    EXPECT_EQ(registration->signal.stopped(), op.starts_stopped)
                        << history.name << ", step " << i;
                    // Holds for requests that start stopped as well: an early cancel sets the
                    // signal but does not close it.
                    EXPECT_FALSE(registration->signal.closed()) << history.name << ", step " << i;
                    latest.insert_or_assign(op.id, std::move(*registration));
                    break;
                }
                case Op::Finish:
                    // A script may finish the same registration twice. The second call finds
                    // nothing running and must leave alone a cancel remembered since the first.
                    registry.finish(latest.at(op.id));
                    break;
            }
        }
    }
}

TEST(CancelRegistry, CancelStopsARunningRequestAndFinishClosesIt) {
    framework::ManualClock clock;
    CancelRegistry registry(clock);
    auto registration = registry.register_request("chat-1");
    ASSERT_TRUE(registration);
    // Copied before the cancel, so the checks below pass only if copies follow later changes.
    StopSignal copy = registration->signal;
    EXPECT_FALSE(copy.stopped());

    registry.cancel("chat-1");
    EXPECT_TRUE(copy.stopped());
    EXPECT_FALSE(copy.closed());
    // Cancelling again while the request runs changes nothing; in particular it does not close the
    // signal.
    registry.cancel("chat-1");
    EXPECT_TRUE(registration->signal.stopped());
    EXPECT_FALSE(registration->signal.closed());

    registry.finish(*registration);
    EXPECT_TRUE(copy.closed());
    // Closing does not clear the stop, so a request that looks late can still tell that it was
    // cancelled.
    EXPECT_TRUE(copy.stopped());
}

// Registering an id again closes the older signal without stopping it, so a replaced request can
// be told from a cancelled one. Finishing has to compare registrations and not just ids, or the
// older request's late finish would end its successor.
TEST(CancelRegistry, OnlyTheLatestRegistrationOfAnIdCanFinishIt) {
    framework::ManualClock clock;
    CancelRegistry registry(clock);
    auto older = registry.register_request("chat-1");
    auto newer = registry.register_request("chat-1");
    ASSERT_TRUE(older && newer);
    EXPECT_TRUE(older->signal.closed());
    EXPECT_FALSE(older->signal.stopped());
    EXPECT_FALSE(newer->signal.closed());

    // The older request ends late: its successor keeps running and can still be cancelled.
    registry.finish(*older);
    EXPECT_FALSE(newer->signal.closed());
    registry.cancel("chat-1");
    EXPECT_TRUE(newer->signal.stopped());
    EXPECT_FALSE(newer->signal.closed());

    registry.finish(*newer);
    EXPECT_TRUE(newer->signal.closed());
}

TEST(CancelRegistry, ASubscriptionIsWokenOnceAndNotAfterItIsDropped) {
    framework::ManualClock clock;
    CancelRegistry registry(clock);
    auto registration = registry.register_request("run-1");
    ASSERT_TRUE(registration);
    int kept = 0, dropped = 0;
    // The returned object keeps the callback subscribed, so it has to be held for as long as wakes
    // are wanted.
    auto subscription = registration->signal.on_stop([&] { ++kept; });
    {
        // Goes out of scope before the cancel, which is what ends this second subscription.
        auto gone = registration->signal.on_stop([&] { ++dropped; });
    }
    registry.cancel("run-1");
    registry.cancel("run-1");
    // The signal was already stopped, so closing it now must not run the kept callback a second
    // time.
    registry.finish(*registration);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    // Subscribing to a signal that is already stopped runs the callback before on_stop returns, so
    // a late subscriber does not miss the stop.
    auto after = registration->signal.on_stop([&] { ++late; });
    EXPECT_EQ(late, 1);
}

// Waits for the coroutine's answer; only a wait that never wakes reaches the limit.
template <class T>
T wait_for(std::future<T>& future) {
    if (future.wait_for(testing::kWaitLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the wait never woke";
        // There is no T to return, and the coroutine may still refer to the test's locals, so the
        // process ends here instead of unwinding them.
        std::abort();
    }
    return future.get();
}

struct WakeCase {
    std::string_view name;
    std::function<void(CancelRegistry&, const Registration&)> wake;
    // What the signal must report after the wake: true for a cancel, false when it was only
    // closed.
    bool stopped;
};

TEST(StopSignalWait, WakesAtOnceWhenSetOrClosedFromAnotherThread) {
    const WakeCase cases[] = {
        {"cancel", [](CancelRegistry& r, const Registration&) { r.cancel("chat-1"); }, true},
        {"finish", [](CancelRegistry& r, const Registration& reg) { r.finish(reg); }, false},
        {"registered again",
         [](CancelRegistry& r, const Registration&) { (void)r.register_request("chat-1"); }, false},
    };
    for (const auto& c : cases) {
        framework::ManualClock clock;
        CancelRegistry registry(clock);
        framework::Runtime runtime;
        auto registration = registry.register_request("chat-1");
        ASSERT_TRUE(registration);
        std::promise<void> waiting;
        auto woke = asio::co_spawn(
            runtime.executor(),
            [&, signal = registration->signal]() -> asio::awaitable<bool> {
                // Set just before the wait, so the other thread may act shortly before the wait
                // begins or while it is suspended. Both orders must wake the coroutine.
                waiting.set_value();
                co_await signal.wait();
                co_return signal.stopped();
            },
            asio::use_future);
        waiting.get_future().wait();
        std::thread other([&] { c.wake(registry, *registration); });
        EXPECT_EQ(wait_for(woke), c.stopped) << c.name;
        other.join();
    }
}

TEST(StopSignalWait, CompletesAtOnceWhenAlreadyStopped) {
    framework::ManualClock clock;
    CancelRegistry registry(clock);
    framework::Runtime runtime;
    // With nothing registered yet, this cancel is remembered and the registration below starts
    // stopped. No later event would wake the coroutine, so the wait has to see the existing state.
    registry.cancel("chat-1");
    auto registration = registry.register_request("chat-1");
    ASSERT_TRUE(registration);
    auto woke = asio::co_spawn(
        runtime.executor(),
        [signal = registration->signal]() -> asio::awaitable<bool> {
            co_await signal.wait();
            co_return signal.stopped();
        },
        asio::use_future);
    EXPECT_TRUE(wait_for(woke));
}

// The winner's index is the position of its argument: 0 for the signal's wait, 1 for the timer.
TEST(StopSignalWait, RacesWorkAndTheLoserIsCancelled) {
    framework::ManualClock clock;
    CancelRegistry registry(clock);
    framework::Runtime runtime;
    auto registration = registry.register_request("call-1");
    ASSERT_TRUE(registration);

    // Work that ends at once: the wait on the signal must give way, or the race would never end.
    auto work_first = asio::co_spawn(
        runtime.executor(),
        [signal = registration->signal]() -> asio::awaitable<std::size_t> {
            asio::steady_timer quick(co_await asio::this_coro::executor, 0ms);
            auto winner = co_await race(signal.wait(), quick.async_wait(asio::use_awaitable));
            co_return winner.index();
        },
        asio::use_future);
    // The timer won and the signal was never set, so the same registration can serve the second
    // race.
    EXPECT_EQ(wait_for(work_first), 1u);

    // Work that would take an hour: the cancel ends it.
    std::promise<void> waiting;
    auto stop_first = asio::co_spawn(
        runtime.executor(),
        [&, signal = registration->signal]() -> asio::awaitable<std::size_t> {
            asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::hours(1));
            waiting.set_value();
            auto winner = co_await race(signal.wait(), slow.async_wait(asio::use_awaitable));
            co_return winner.index();
        },
        asio::use_future);
    waiting.get_future().wait();
    std::thread other([&] { registry.cancel("call-1"); });
    // The result arrives within the wait limit only if losing the race also ends the one-hour
    // timer's wait.
    EXPECT_EQ(wait_for(stop_first), 0u);
    other.join();
}

TEST(CancelRegistry, TheSetupHookCreatesIt) {
    testing::TestApp app;
    auto* registry = app.app().state<CancelRegistry>();
    ASSERT_NE(registry, nullptr);
    auto registration = registry->register_request("chat-1");
    ASSERT_TRUE(registration);
    EXPECT_FALSE(registration->signal.stopped());
}

// A request still waiting when the app ends (a window closed mid-answer) is stopped with the runtime;
// its wait used to stay in the registry and resume on the runtime's freed queue when the app went.
TEST(CancelRegistry, TheAppsEndStopsWhatStillRuns) {
    // Held by pointer so that the test can destroy the app at a chosen point, while the
    // registrations below are still alive.
    auto app = std::make_unique<testing::TestApp>();
    auto* registry = app->app().state<CancelRegistry>();
    ASSERT_NE(registry, nullptr);
    auto registration = registry->register_request("chat-1");
    ASSERT_TRUE(registration);
    // Nothing joins the detached coroutine, so it shares ownership of the promise and holds its
    // own copy of the signal instead of referring to this function's locals.
    auto waiting = std::make_shared<std::promise<void>>();
    asio::co_spawn(
        app->app().runtime().executor(),
        [waiting, signal = registration->signal]() -> asio::awaitable<void> {
            waiting->set_value();
            co_await signal.wait();
        },
        asio::detached);
    waiting->get_future().wait();
    app->app().runtime().stop();
    // After the runtime has stopped, registering still succeeds, but the new request starts out
    // stopped although nobody cancelled "chat-2".
    auto late = registry->register_request("chat-2");
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->signal.stopped());
    app.reset();  // the registry goes last, after the runtime's queues
}

}  // namespace
}  // namespace velmoran
