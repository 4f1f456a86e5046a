/*
 * Exercises the queue that carries chunks, errors and an end marker from a producer to its
 * consumer. Items go in through push or push_bytes and come out, as whole variant values, through
 * the blocking pop or the non-blocking try_pop. An installed callback counts wakes, since plain,
 * joined and quiet pushes differ in when they announce an item. Closing is the consumer's way out:
 * after it, pushes are refused and nothing queued can be taken.
 */
#include "relay/byte_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace velmoran {
namespace {

TEST(ByteStream, DeliversItemsInOrderAcrossThreads) {
    ByteStream stream;
    // Pushes run while this thread pops, so pop has to wait whenever it gets ahead of the
    // producer.
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            stream.push(ByteChunk{std::to_string(i)});
        // An error does not finish the queue by itself: the end marker pushed after it still
        // arrives as an item of its own.
        stream.push(StreamError{"connection reset"});
        stream.push(StreamEnd{});
    });
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(stream.pop(), ByteStreamItem(ByteChunk{std::to_string(i)}));
    EXPECT_EQ(stream.pop(), ByteStreamItem(StreamError{"connection reset"}));
    EXPECT_EQ(stream.pop(), ByteStreamItem(StreamEnd{}));
    // Joined before the last look, so that no push can still be under way when the queue is
    // expected to be empty.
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
    // One wake on installation plus one for each of the two later pushes makes 3. Nothing was
    // taken in between, so a push onto a queue that already holds items wakes too.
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

TEST(ByteStream, JoinsPiecesTheConsumerHasNotTakenYetUpToTheLimit) {
    ByteStream stream;
    int wakes = 0;
    stream.set_waker([&] { ++wakes; });
    constexpr std::size_t kLimit = 4;
    EXPECT_TRUE(stream.push_bytes("ab", kLimit));
    // The limit is inclusive: 2 queued bytes plus these 2 make exactly 4, so the pieces share a
    // chunk. The next byte would make 5 and therefore starts another.
    EXPECT_TRUE(stream.push_bytes("cd", kLimit));
    EXPECT_TRUE(stream.push_bytes("e", kLimit)) << "over the limit: a chunk of its own";
    EXPECT_EQ(stream.buffered_bytes(), 5u);
    EXPECT_EQ(wakes, 2) << "a piece joined to a queued chunk was announced with it";
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"abcd"}));
    // With "abcd" taken, "e" is the last chunk still queued. Adding "f" gives 2 bytes, within the
    // limit of 4, so it joins without a wake.
    EXPECT_TRUE(stream.push_bytes("f", kLimit));
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"ef"}));
    EXPECT_TRUE(stream.push_bytes("g", kLimit)) << "nothing queued: a new chunk";
    EXPECT_TRUE(stream.push(StreamEnd{}));
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"g"}));
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(StreamEnd{}));
    EXPECT_EQ(stream.buffered_bytes(), 0u);
    // The four wakes belong to the chunks begun by "ab", "e" and "g" and to the end marker; "cd"
    // and "f" joined chunks already announced.
    EXPECT_EQ(wakes, 4);
    stream.close();
    EXPECT_FALSE(stream.push_bytes("h", kLimit));
}

TEST(ByteStream, QuietPiecesWakeTheConsumerOnceWhenAnnounced) {
    ByteStream stream;
    int wakes = 0;
    stream.set_waker([&] { ++wakes; });
    // A limit of 2 is used up by "ab", so "cd" becomes a second chunk and the single wake below
    // has to cover two items.
    ASSERT_TRUE(stream.push_bytes("ab", 2, /*wake=*/false));
    ASSERT_TRUE(stream.push_bytes("cd", 2, /*wake=*/false));
    EXPECT_EQ(wakes, 0);
    stream.announce();
    stream.announce();
    EXPECT_EQ(wakes, 1) << "one wake for everything queued, none when nothing is new";
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"ab"}));
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"cd"}));

    // A blocking consumer is woken by the announcement too.
    std::thread consumer([&] { EXPECT_EQ(stream.pop(), ByteStreamItem(ByteChunk{"late"})); });
    // The consumer may or may not have reached pop by now. Either way it must end up with the
    // chunk, or the join below would never return.
    ASSERT_TRUE(stream.push_bytes("late", 16, /*wake=*/false));
    stream.announce();
    consumer.join();

    // A waking push that only joins a quiet chunk still owes the consumer that chunk's wake.
    wakes = 0;
    ASSERT_TRUE(stream.push_bytes("qu", 16, /*wake=*/false));
    ASSERT_TRUE(stream.push_bytes("iet", 16));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"quiet"}));
}

TEST(ByteStream, FillsAHandedBackBufferBeforeAskingForANewOne) {
    // Handed back on its own, or with the take of the next item (none waits here).
    const std::function<void(ByteStream&, std::string &&)> hand_backs[] = {
        [](ByteStream& s, std::string&& spent) { s.recycle(std::move(spent)); },
        [](ByteStream& s, std::string&& spent) { EXPECT_EQ(s.try_pop(std::move(spent)), std::nullopt); },
    };
    for (const auto& hand_back : hand_backs) {
        ByteStream stream;
        // A megabyte is far beyond what a string stores inside itself, so its contents sit in an
        // allocation whose address survives moves. The five bytes of "fresh" would fit inside a
        // string object, so finding them at that address shows the buffer was reused.
        std::string spent(1 << 20, 'z');
        const char* const storage = spent.data();
        hand_back(stream, std::move(spent));
        ASSERT_TRUE(stream.push_bytes("fresh", 16));
        auto item = stream.try_pop();
        ASSERT_TRUE(item);
        auto* chunk = std::get_if<ByteChunk>(&*item);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->bytes, "fresh") << "nothing of the old contents is left";
        EXPECT_EQ(chunk->bytes.data(), storage);
    }
}

// What a consumer that looks without the lock is told: only what it was (or would have been) woken
// for, so that it neither takes a chunk whose pieces are still coming nor looks at an empty queue.
TEST(ByteStream, LooksReadyOnlyForAnnouncedItems) {
    ByteStream stream;
    EXPECT_FALSE(stream.looks_ready()) << "empty";
    ASSERT_TRUE(stream.push_bytes("quiet", 64, /*wake=*/false));
    ASSERT_TRUE(stream.push_bytes(" piece", 64, /*wake=*/false));
    EXPECT_FALSE(stream.looks_ready()) << "pieces not announced yet";
    stream.announce();
    EXPECT_TRUE(stream.looks_ready()) << "announced";
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"quiet piece"}));
    EXPECT_FALSE(stream.looks_ready()) << "taken";

    ASSERT_TRUE(stream.push_bytes("woken", 64));
    // The end marker is queued behind the chunk, so the stream must go on looking ready after the
    // chunk alone is taken.
    ASSERT_TRUE(stream.push(StreamEnd{}));
    EXPECT_TRUE(stream.looks_ready());
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(ByteChunk{"woken"}));
    EXPECT_TRUE(stream.looks_ready()) << "the end waits, announced by its push";
    EXPECT_EQ(stream.try_pop(), ByteStreamItem(StreamEnd{}));
    EXPECT_FALSE(stream.looks_ready());

    ASSERT_TRUE(stream.push(ByteChunk{"dropped"}));
    stream.close();
    EXPECT_FALSE(stream.looks_ready()) << "closed";
}

}  // namespace
}  // namespace velmoran
