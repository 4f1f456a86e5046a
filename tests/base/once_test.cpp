/*
 * Checks that copies of a PostOnce share a single completion: the first call returns true and
 * posts the handler to its bound executor, and later calls return false. Since the context is run
 * only after the calls, the tests can tell posting from running in place.
 */
#include "base/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace velmoran {
namespace {

namespace asio = boost::asio;

// Two threads call copies of one completion at the same moment, many times each: the handler runs
// once, with the winner's value, and only when its own executor runs it.
TEST(PostOnce, OnlyTheFirstOfTwoRacingThreadsCompletes) {
    constexpr int kRounds = 200;
    constexpr int kCallsEach = 50;
    for (int round = 0; round < kRounds; ++round) {
        asio::io_context context;
        std::vector<int> got;
        auto handler = asio::bind_executor(context, [&got](int value) { got.push_back(value); });
        const PostOnce<decltype(handler)> once(std::move(handler));
        std::latch start(2);
        // Zero means that nobody has won, as the threads pass 1 and 2. A second successful call
        // would get a nonzero value back from exchange.
        std::atomic<int> winner = 0;
        // Captured by value, and copied again into each thread, so the two threads race through
        // separate copies.
        auto race = [&start, &winner, once](int value) {
            // Holds each thread until both have arrived, so that their first calls fall close
            // together.
            start.arrive_and_wait();
            for (int k = 0; k < kCallsEach; ++k)
                if (once(value)) EXPECT_EQ(winner.exchange(value), 0);
        };
        std::thread a(race, 1);
        std::thread b(race, 2);
        a.join();
        b.join();
        ASSERT_TRUE(got.empty()) << "ran on a caller's thread in round " << round;
        context.run();
        ASSERT_EQ(got.size(), 1u) << "round " << round;
        EXPECT_EQ(got.front(), winner.load()) << "round " << round;
    }
}

TEST(PostOnce, CompletesWithoutValuesAndWithMoveOnlyOnes) {
    asio::io_context context;
    int bare = 0;
    std::unique_ptr<int> moved;
    auto bare_handler = asio::bind_executor(context, [&bare] { ++bare; });
    auto moved_handler =
        asio::bind_executor(context, [&moved](std::unique_ptr<int> p) { moved = std::move(p); });
    PostOnce<decltype(bare_handler)> bare_once(std::move(bare_handler));
    PostOnce<decltype(moved_handler)> moved_once(std::move(moved_handler));
    EXPECT_TRUE(bare_once());
    EXPECT_FALSE(bare_once());
    EXPECT_TRUE(moved_once(std::make_unique<int>(7)));
    // The refused 8 must not replace the 7 that is still waiting in the context.
    EXPECT_FALSE(moved_once(std::make_unique<int>(8)));
    context.run();
    EXPECT_EQ(bare, 1);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 7);
}

}  // namespace
}  // namespace velmoran
