#include "base/wait_deadlines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmoran {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Limits kept out of order and one forgotten, on a context run until the last has expired: each runs
// once, in the order of its time, a limit earlier than the one the timer waits for included, and the
// forgotten one never.
TEST(WaitDeadlines, EachLimitExpiresOnceInTheOrderOfItsTimeUnlessForgotten) {
    asio::io_context context;
    auto executor = asio::any_io_executor(context.get_executor());
    auto& deadlines = WaitDeadlines::of(executor);
    EXPECT_EQ(&deadlines, &WaitDeadlines::of(executor));  // one per context
    std::vector<std::string> expired;
    auto note = [&expired](std::string name) { return [&expired, name] { expired.push_back(name); }; };
    const auto now = WaitDeadlines::Clock::now();
    deadlines.keep(executor, now + 40ms, note("40"));
    deadlines.keep(executor, now + 10ms, note("10"));  // before the one the timer waits for
    auto forgotten = deadlines.keep(executor, now + 20ms, note("20"));
    deadlines.keep(executor, now + 30ms, note("30 a"));
    deadlines.keep(executor, now + 30ms, note("30 b"));  // the same time, kept later
    deadlines.forget(forgotten);
    deadlines.forget(forgotten);  // twice: nothing more happens
    context.run();                // returns once no limit is left
    EXPECT_EQ(expired, (std::vector<std::string>{"10", "30 a", "30 b", "40"}));
}

// A limit far beyond the clock's reach is kept as never; a context that shuts down drops what it kept
// unrun, and keeps nothing after.
TEST(WaitDeadlines, ALimitBeyondTheClockNeverComesAndAShutDownDropsEveryLimit) {
    EXPECT_EQ(WaitDeadlines::after(WaitDeadlines::Clock::duration::max()),
              WaitDeadlines::Clock::time_point::max());
    auto held = std::make_shared<int>(0);
    {
        asio::io_context context;
        auto executor = asio::any_io_executor(context.get_executor());
        auto& deadlines = WaitDeadlines::of(executor);
        deadlines.keep(executor, WaitDeadlines::after(24h), [held] { ++*held; });
        EXPECT_EQ(held.use_count(), 2);
        context.run_for(5ms);
    }
    EXPECT_EQ(*held, 0);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace velmoran
