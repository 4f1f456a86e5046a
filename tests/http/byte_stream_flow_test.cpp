// The flow-control side of the byte stream, which the client's pausing relies on.
#include <gtest/gtest.h>

#include "relay/byte_stream.h"

namespace velmoran {
namespace {

// The buffer starts at 8 bytes, above the mark of 4, so arming alone wakes nobody. Popping "aaaa"
// leaves 4, which meets the mark and uses up the arming.
TEST(HttpByteStreamFlow, TellsTheProducerOnceTheReaderDrainedToTheMark) {
    ByteStream stream;
    int wakes = 0;
    stream.set_producer_waker([&] { ++wakes; });
    stream.push(ByteChunk{"aaaa"});
    stream.push(ByteChunk{"bbbb"});
    stream.push(StreamEnd{});
    EXPECT_EQ(stream.buffered_bytes(), 8u) << "only chunk bytes count";

    stream.arm_drain(4);
    EXPECT_EQ(wakes, 0);
    stream.try_pop();
    EXPECT_EQ(wakes, 1) << "down to the mark";
    stream.try_pop();
    EXPECT_EQ(wakes, 1) << "once per arming";
    EXPECT_EQ(stream.buffered_bytes(), 0u);

    // The end marker is still queued here but counts for no bytes, so 0 is already under the mark.
    stream.arm_drain(4);
    EXPECT_EQ(wakes, 2) << "already at the mark: at once";
}

TEST(HttpByteStreamFlow, TellsTheProducerWhenTheReaderCloses) {
    ByteStream stream;
    int wakes = 0;
    stream.set_producer_waker([&] { ++wakes; });
    stream.push(ByteChunk{"waiting"});
    // No drain was armed, yet closing wakes the producer, and the 7 waiting bytes are dropped.
    stream.close();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(stream.buffered_bytes(), 0u);
}

}  // namespace
}  // namespace velmoran
