/*
 * Runs the relay from a byte stream to a frontend channel as a coroutine on a real runtime, and
 * checks which JSON messages come out and how the relay ends. A test pushes items, the coroutine
 * decodes them and sends the texts to a recording sink, and a future carries the final result.
 * Waiting on that future, or on the sink's message count, puts the test's checks after the
 * worker's sends. Cases cover split characters, invalid bytes, broken streams, stops and a sink
 * that refuses.
 */
#include "relay/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/runtime.h"
#include "support/test_app.h"
#include "support/thread_sleep.h"

namespace velmoran::relay {
namespace {

namespace asio = boost::asio;

std::string operator""_b(const char* text, std::size_t size) {
    return std::string(text, size);
}

// The frontend's end of the channel: every message handed over, in order; a gone page refuses them.
class RecordingSink final : public framework::ChannelSink {
public:
    explicit RecordingSink(bool refuse = false) : refuse_(refuse) {}

    // The two delivery calls differ only in the flag they record, which lets a test see which one
    // the channel chose.
    Result<void> deliver(std::uint32_t, std::string message_json) override {
        return keep(std::move(message_json), false);
    }
    Result<void> deliver_checked(std::uint32_t, std::string message_json) override {
        return keep(std::move(message_json), true);
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // For each message, whether it was sent as checked UTF-8.
    std::vector<bool> checked() const {
        std::lock_guard lock(mutex_);
        return checked_;
    }
    // The thread that delivered the last message.
    pid_t sender() const {
        std::lock_guard lock(mutex_);
        return sender_;
    }

    // The count is tested under the lock before any sleep, so messages that came earlier are not
    // missed. Returns false if the limit passes first.
    bool wait_for(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kWaitLimit, [&] { return messages_.size() >= count; });
    }

private:
    // Records the message before any refusal, so a test with a refusing sink can still see
    // everything the relay tried to send.
    Result<void> keep(std::string message_json, bool checked) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message_json));
            checked_.push_back(checked);
            sender_ = gettid();
        }
        // Notified after the lock is released, so a woken waiter can take the mutex straight away.
        changed_.notify_all();
        if (refuse_) return fail("the page is gone");
        return {};
    }

    bool refuse_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::vector<bool> checked_;
    pid_t sender_ = 0;
};

std::string describe(const Result<void>& result) {
    return result ? std::string("ok") : "failed: " + result.error().message;
}

// One relayed answer on the runtime: the stream, the request's registration and the channel.
struct Relay {
    framework::ManualClock clock;
    CancelRegistry registry{clock};
    framework::Runtime runtime;
    ByteStream stream;
    std::shared_ptr<RecordingSink> sink;
    framework::Channel channel;
    // Declared last because its initialiser calls start(), which needs the registry, and through
    // it the clock, already built.
    CancelRegistry::Registration registration;

    explicit Relay(bool refuse = false, bool cancelled_first = false)
        : sink(std::make_shared<RecordingSink>(refuse)),
          channel(sink, 7),
          registration(start(cancelled_first)) {}

    CancelRegistry::Registration start(bool cancelled_first) {
        // Nothing is registered yet, so this cancel is remembered and the registration on the next
        // step starts stopped.
        if (cancelled_first) registry.cancel("chat-1");
        return *registry.register_request("chat-1");
    }

    // The coroutine reads this object's stream, so the returned future must be waited for before
    // the object is destroyed.
    std::future<Result<void>> run(std::string cut_off_text = std::string(kCutOffText)) {
        return asio::co_spawn(
            runtime.executor(),
            stream_to_channel(stream, registration.signal, channel, std::move(cut_off_text)),
            asio::use_future);
    }
};

Result<void> result_of(std::future<Result<void>>& future) {
    if (future.wait_for(testing::kWaitLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the relay never returned";
        // Returning would let the caller destroy the stream while the coroutine may still be
        // reading it, so the process ends.
        std::abort();
    }
    return future.get();
}

// UTF-8 for U+FFFD, the replacement character that stands in for invalid or unfinished bytes.
const std::string kFffd = "\xEF\xBF\xBD";

struct StreamCase {
    std::string_view name;
    std::vector<ByteStreamItem> items;
    // Complete JSON strings, with their surrounding quotes and escapes, as the sink receives them.
    std::vector<std::string> messages;
    std::string result;
    bool refuse = false;
    std::string cut_off_text = std::string(kCutOffText);
};

TEST(StreamToChannel, ForwardsChunksFromAProducerThread) {
    // Bytes of an unfinished character are held back. In the first case "ab" goes out at once,
    // while E2 82, two bytes of a three-byte character, wait and become one U+FFFD at the end. In
    // the second, E2 alone sends no message, and 82 AC completes the euro sign. An empty chunk
    // sends nothing either. After an error the held bytes are dropped, not replaced.
    const StreamCase cases[] = {
        {"a held tail is flushed as the last message",
         {ByteChunk{"ab\xE2\x82"_b}, StreamEnd{}},
         {"\"ab\"", "\"" + kFffd + "\""},
         "ok"},
        {"a character split over two chunks is one message",
         {ByteChunk{"\xE2"_b}, ByteChunk{"\x82\xAC"_b}, StreamEnd{}},
         {"\"\xE2\x82\xAC\""},
         "ok"},
        {"no last message after a whole character",
         {ByteChunk{"a\xC3\xA9"_b}, ByteChunk{""}, StreamEnd{}},
         {"\"a\xC3\xA9\""},
         "ok"},
        {"quotes, backslashes and line breaks are escaped",
         {ByteChunk{"say \"hi\"\\\n"}, StreamEnd{}},
         {R"("say \"hi\"\\\n")"},
         "ok"},
        {"invalid bytes arrive replaced",
         {ByteChunk{"\xFF"
                    "a"_b},
          StreamEnd{}},
         {"\"" + kFffd + "a\""},
         "ok"},
        {"a transport error drops the held bytes",
         {ByteChunk{"x\xE2\x82"_b}, StreamError{"connection reset"}, ByteChunk{"never"}},
         {"\"x\""},
         "failed: The answer was cut off. Try again."},
        {"the cut-off text is the caller's",
         {StreamError{"timed out"}},
         {},
         "failed: The stream broke.",
         false,
         "The stream broke."},
        {"refused sends do not end the relay",
         {ByteChunk{"a"}, ByteChunk{"b"}, StreamEnd{}},
         {"\"a\"", "\"b\""},
         "ok",
         true},
    };
    for (const auto& c : cases) {
        Relay relay(c.refuse);
        auto done = relay.run(c.cut_off_text);
        std::thread producer([&] {
            // Results of push are ignored, because the relay may close the stream early: the item
            // after the error must have no effect whether or not it is accepted.
            for (const auto& item : c.items)
                relay.stream.push(item);
        });
        EXPECT_EQ(describe(result_of(done)), c.result) << c.name;
        // The producer uses this case's stream, so it has to end before the relay object goes out
        // of scope.
        producer.join();
        EXPECT_EQ(relay.sink->messages(), c.messages) << c.name;
        // Invalid bytes were replaced on the way, so the sink is told it need not check.
        EXPECT_EQ(relay.sink->checked(), std::vector<bool>(c.messages.size(), true)) << c.name;
        // Holds for successful and failed relays alike, so a producer still pushing learns that
        // nobody reads any more.
        EXPECT_TRUE(relay.stream.closed()) << c.name;
    }
}

// A decoder of the caller's has its texts checked by the sink unless it says they are valid.
TEST(DecodeToChannel, TellsTheSinkTheTextsAreCheckedOnlyWhenTheDecoderSaysSo) {
    for (const bool valid : {false, true}) {
        Relay relay;
        // The functions supply, in order, the text for a chunk, the closing text and the text for
        // a broken stream. The flag says whether the texts are valid UTF-8.
        ChunkDecoder decoder{[](std::string&& bytes) -> Result<std::string> { return std::move(bytes); },
                             [] { return std::string("last"); }, [] { return std::string("broke"); }, valid};
        auto done = asio::co_spawn(
            relay.runtime.executor(),
            decode_to_channel(relay.stream, relay.registration.signal, relay.channel, std::move(decoder)),
            asio::use_future);
        relay.stream.push(ByteChunk{"first"});
        relay.stream.push(StreamEnd{});
        EXPECT_EQ(describe(result_of(done)), "ok");
        EXPECT_EQ(relay.sink->messages(), (std::vector<std::string>{"\"first\"", "\"last\""}));
        EXPECT_EQ(relay.sink->checked(), std::vector<bool>(2, valid)) << valid;
    }
}

// Between chunks the relay looks for the next one only briefly: an answer that pauses lets its
// worker sleep, and the chunk after the pause still comes through.
TEST(StreamToChannel, SleepsWhileTheAnswerPauses) {
    Relay relay;
    auto done = relay.run();
    relay.stream.push(ByteChunk{"before"});
    ASSERT_TRUE(relay.sink->wait_for(1));
    // Read only once a message has arrived, since the recorded thread id is 0 until then.
    const pid_t worker = relay.sink->sender();
    EXPECT_TRUE(testing::sleeps_within(worker, std::chrono::milliseconds(testing::kWaitLimit)))
        << "state " << testing::thread_state(worker);
    // Pushed after the worker was seen asleep, so this chunk has to wake it.
    relay.stream.push(ByteChunk{"after"});
    relay.stream.push(StreamEnd{});
    EXPECT_EQ(describe(result_of(done)), "ok");
    EXPECT_EQ(relay.sink->messages(), (std::vector<std::string>{"\"before\"", "\"after\""}));
}

struct StopCase {
    std::string_view name;
    std::function<void(Relay&)> stop;
};

TEST(StreamToChannel, AStopMidStreamDropsTheHeldBytesAndSucceeds) {
    const StopCase cases[] = {
        {"cancelled", [](Relay& r) { r.registry.cancel("chat-1"); }},
        {"finished", [](Relay& r) { r.registry.finish(r.registration); }},
        {"registered again", [](Relay& r) { (void)r.registry.register_request("chat-1"); }},
    };
    for (const auto& c : cases) {
        Relay relay;
        auto done = relay.run();
        std::promise<void> stopped;
        std::thread producer([&] {
            // The "a" is sent at once and E2 is held. Its arrival at the sink shows that the relay
            // has taken this chunk before the stop is made.
            relay.stream.push(ByteChunk{"a\xE2"_b});
            // The rest of the character is kept back until the relay has returned. Otherwise it
            // could be completed and sent before the stop took effect.
            stopped.get_future().wait();
            relay.stream.push(ByteChunk{"\x82\xAC"_b});
            relay.stream.push(StreamEnd{});
        });
        ASSERT_TRUE(relay.sink->wait_for(1)) << c.name;
        std::thread other([&] { c.stop(relay); });
        EXPECT_EQ(describe(result_of(done)), "ok") << c.name;
        other.join();
        stopped.set_value();
        producer.join();
        EXPECT_EQ(relay.sink->messages(), std::vector<std::string>{"\"a\""}) << c.name;
        EXPECT_TRUE(relay.stream.closed()) << c.name;
        EXPECT_FALSE(relay.stream.push(ByteChunk{"late"})) << c.name;
    }
}

TEST(StreamToChannel, AlreadyStoppedReadsAndSendsNothing) {
    Relay relay(false, true);
    ASSERT_TRUE(relay.registration.signal.stopped());
    // Both items are queued before the relay starts, so an empty sink shows that the stop came
    // first and not that there was nothing to read.
    relay.stream.push(ByteChunk{"hello"});
    relay.stream.push(StreamEnd{});
    auto done = relay.run();
    EXPECT_EQ(describe(result_of(done)), "ok");
    EXPECT_TRUE(relay.sink->messages().empty());
    EXPECT_TRUE(relay.stream.closed());
}

}  // namespace
}  // namespace velmoran::relay
