/*
 * Drives a text channel from both ends: senders, which can be copied, put texts in, and the
 * receiver takes them by polling, blocking or an awaited wait. The channel closes when its last
 * sender is destroyed, and texts already sent come out before the close is reported. Each test
 * drops an end by moving it into a local of an inner scope, which destroys it at that point.
 */
#include "relay/text_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/race.h"

namespace velmoran::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TextChannel, KeepsOrderAcrossSendersAndClosesWithTheLastOne) {
    auto [sender, receiver] = text_channel();
    std::optional<TextSender> copy = sender;
    EXPECT_TRUE(sender.send("a"));
    EXPECT_TRUE(copy->send("b"));
    EXPECT_TRUE(sender.send("c"));
    auto taken = receiver.try_receive();
    EXPECT_EQ(taken.text, "a");
    EXPECT_FALSE(taken.closed);
    // One copy gone: still open.
    { TextSender gone = std::move(sender); }
    EXPECT_EQ(receiver.try_receive().text, "b");
    copy.reset();
    // Closed, but what was sent is still taken first.
    taken = receiver.try_receive();
    EXPECT_EQ(taken.text, "c");
    EXPECT_FALSE(taken.closed);
    // `closed` turns true only once the queue is empty: the take of "c" still said false although
    // both senders were gone.
    taken = receiver.try_receive();
    EXPECT_FALSE(taken.text);
    EXPECT_TRUE(taken.closed);
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(TextChannel, ABlockingReceiverGetsEveryTextThenTheEnd) {
    auto [sender, receiver] = text_channel();
    std::vector<std::string> got;
    // The thread owns the receiver, while `got` is shared by reference and may be read only after
    // the join.
    std::thread reader([&, r = std::move(receiver)]() mutable {
        while (auto text = r.receive())
            got.push_back(*text);
    });
    for (int i = 0; i < 1000; ++i)
        sender.send(std::to_string(i));
    { TextSender last = std::move(sender); }
    // Returns only if the close wakes a blocked `receive()` with nullopt, which ends the loop.
    reader.join();
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front(), "0");
    EXPECT_EQ(got.back(), "999");
}

TEST(TextChannel, AnAwaitedWaitEndsAtATextOrTheCloseAndCanBeCancelled) {
    asio::thread_pool pool(2);
    auto channel = text_channel();
    TextSender& sender = channel.first;
    TextReceiver& receiver = channel.second;
    auto waiting = asio::co_spawn(pool, receiver.wait(), asio::use_future);
    // Gives the coroutine time to start waiting on the empty channel, so the send has to wake it.
    std::this_thread::sleep_for(20ms);
    EXPECT_NE(waiting.wait_for(0ms), std::future_status::ready);
    sender.send("x");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // A text waits: at once.
    auto at_once = asio::co_spawn(pool, receiver.wait(), asio::use_future);
    ASSERT_EQ(at_once.wait_for(5s), std::future_status::ready);
    // Neither wait consumed the text.
    EXPECT_EQ(receiver.try_receive().text, "x");

    auto raced = asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            auto won = co_await race(receiver.wait(), timer.async_wait(asio::use_awaitable));
            co_return won.index();
        },
        asio::use_future);
    ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
    // Index 1 is the timer, the second operand: the channel is empty, so after 10ms the wait
    // loses.
    EXPECT_EQ(raced.get(), 1u);

    // The receiver can be waited on again after the lost race. The close may come before or after
    // this wait starts, and must end it either way.
    auto closing = asio::co_spawn(pool, receiver.wait(), asio::use_future);
    { TextSender last = std::move(sender); }
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(receiver.try_receive().closed);
}

TEST(TextChannel, SendsFailOnceTheReceiverIsGone) {
    auto [sender, receiver] = text_channel();
    EXPECT_TRUE(sender.send("kept"));
    { TextReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send("lost"));
    EXPECT_FALSE(TextSender().send("none"));
}

}  // namespace
}  // namespace velmoran::relay
