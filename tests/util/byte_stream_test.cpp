/*
 * Tests the byte stream as a queue between a producer and a consumer. Data chunks, errors and the
 * end mark share the queue, so their order against each other is checked as well. One test blocks
 * in pop on another thread's pushes, one counts the calls to a waker, and one closes the stream
 * from the consumer's side.
 */
#include "byte_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmoran {
namespace {

TEST(ByteStream, DeliversItemsInOrderAcrossThreads) {
    ByteStream stream;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            stream.push(ByteChunk{std::to_string(i)});
        stream.push(StreamError{"connection reset"});
        stream.push(StreamEnd{});
    });
    // These pops may overtake the producer, so pop has to wait for the next item instead of
    // reporting an empty queue.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(stream.pop(), ByteStreamItem(ByteChunk{std::to_string(i)}));
    EXPECT_EQ(stream.pop(), ByteStreamItem(StreamError{"connection reset"}));
    EXPECT_EQ(stream.pop(), ByteStreamItem(StreamEnd{}));
    producer.join();
    EXPECT_EQ(stream.try_pop(), std::nullopt);
}

TEST(ByteStream, WakesAnAsynchronousConsumerForEveryItem) {
    ByteStream stream;
    stream.push(ByteChunk{"early"});
    std::atomic<int> wakes = 0;
    stream.set_waker([&] { ++wakes; });
    EXPECT_EQ(wakes, 1) << "an item already queued is announced when the waker is installed";
    stream.push(ByteChunk{"late"});
    stream.push(StreamEnd{});
    // One wake for the chunk queued before installation, then one for each of the two later
    // pushes; the end mark counts like data.
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"early"}));
}

TEST(ByteStream, RefusesItemsOnceTheConsumerClosedIt) {
    ByteStream stream;
    EXPECT_TRUE(stream.push(ByteChunk{"a"}));
    stream.close();
    EXPECT_TRUE(stream.closed());
    EXPECT_FALSE(stream.push(ByteChunk{"b"}));
    EXPECT_EQ(stream.try_pop(), std::nullopt) << "queued items are dropped with the consumer";
}

}  // namespace
}  // namespace velmoran
