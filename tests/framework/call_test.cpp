/*
 * Checks the parts a command call is built from, without an App or a second thread: headers, the
 * payload in its three forms, the reply handle and the channel id text. The ReplyHandle tests
 * collect answers through a Recorder, which runs during the answering call, so the counts can be
 * checked on the next line.
 */
#include "framework/call.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "framework/channel.h"

namespace velmoran::framework {
namespace {

TEST(Headers, NamesAreHeldLowerCased) {
    Headers h;
    h.add("X-Name", "report%20one.pdf");
    h.add("Content-TYPE", "application/octet-stream");
    ASSERT_NE(h.find("x-name"), nullptr);
    EXPECT_EQ(*h.find("x-name"), "report%20one.pdf");
    EXPECT_EQ(*h.find("content-type"), "application/octet-stream");
    // Only add() lower-cases; find() compares the name as given, so callers must ask in lower
    // case.
    EXPECT_EQ(h.find("X-Name"), nullptr);
    EXPECT_EQ(h.find("x-id"), nullptr);
    // "x-name" would sort after "content-type", so its first place shows that headers keep the
    // order they were added in.
    EXPECT_EQ(h.begin()->first, "x-name");
}

TEST(Payload, JsonTextIsParsedOnceOnFirstUse) {
    Payload p = Payload::json_text(R"({"b":1,"a":2})");
    ASSERT_NE(p.as_text(), nullptr);
    const Result<json::Value>& first = p.value();
    const Result<json::Value>& again = p.value();
    // Equal addresses prove that the second call returns the stored result instead of parsing
    // again.
    EXPECT_EQ(&first, &again);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->get("a")->as_u64(), 2u);
    EXPECT_FALSE(p.is_bytes());
}

TEST(Payload, TextThatIsNotJsonGivesTheReadersSyntaxText) {
    Payload p = Payload::json_text(R"({"id":)");
    ASSERT_FALSE(p.value().has_value());
    // The text has six characters and ends where a value should begin, hence column 6. The error
    // is kept in the Result.
    EXPECT_EQ(p.value().error().message, "EOF while parsing a value at line 1 column 6");
}

TEST(Payload, BytesAndParsedFormsKeepWhatTheyHold) {
    Payload b = Payload::bytes({1, 2, 3});
    EXPECT_TRUE(b.is_bytes());
    EXPECT_EQ(*b.as_bytes(), (Bytes{1, 2, 3}));
    EXPECT_EQ(b.as_text(), nullptr);
    Payload v = Payload::json(json::Value(json::Array{json::Value(true)}));
    // A payload made from a parsed value has no text form; it isn't written back to JSON for
    // as_text().
    EXPECT_EQ(v.as_text(), nullptr);
    EXPECT_TRUE(v.value()->is_array());
}

// It holds a pointer, so copies of it fill the same vector. That vector must outlive the handle,
// since dropping an unanswered handle also calls the Recorder.
struct Recorder {
    std::vector<Reply>* replies;
    void operator()(Reply r) const { replies->push_back(std::move(r)); }
};

TEST(ReplyHandle, AnswersExactlyOnce) {
    std::vector<Reply> replies;
    ReplyHandle h = ReplyHandle::to(Recorder{&replies});
    EXPECT_FALSE(h.answered());
    EXPECT_TRUE(h.resolve_json("5"));
    EXPECT_TRUE(h.answered());
    // A late answer of either kind returns false and never reaches the receiver.
    EXPECT_FALSE(h.reject("too late"));
    EXPECT_FALSE(h.resolve_bytes({1}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, Reply::Kind::Json);
    EXPECT_EQ(replies[0].text, "5");
}

TEST(ReplyHandle, ADroppedHandleAnswersTheFixedRejection) {
    std::vector<Reply> replies;
    { ReplyHandle h = ReplyHandle::to(Recorder{&replies}); }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, Reply::Kind::Error);
    EXPECT_EQ(replies[0].text, "The command ended without an answer. Try again.");

    // Moving another handle over an unanswered one answers the overwritten call, not the moved one.
    std::vector<Reply> first, second;
    ReplyHandle a = ReplyHandle::to(Recorder{&first});
    ReplyHandle b = ReplyHandle::to(Recorder{&second});
    a = std::move(b);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, kUnansweredText);
    EXPECT_TRUE(second.empty());
    // The moved handle still belongs to b's call, so the answer lands in `second`.
    a.resolve_bytes({9});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].kind, Reply::Kind::Bytes);
    EXPECT_EQ(second[0].bytes, Bytes{9});
}

// The prefix must match exactly, including case. One plus sign and leading zeros are accepted, but
// at least one digit is needed. 4294967295 is the largest id; one more is refused rather than
// wrapped to 0, and so is a number too long for 64 bits.
TEST(ChannelId, AcceptsOnlyThePrefixAndAThirtyTwoBitNumber) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> id;
    };
    const Case cases[] = {
        {"__CHANNEL__:0", 0u},
        {"__CHANNEL__:17", 17u},
        {"__CHANNEL__:+17", 17u},
        {"__CHANNEL__:0042", 42u},
        {"__CHANNEL__:4294967295", std::numeric_limits<std::uint32_t>::max()},
        {"__CHANNEL__:4294967296", std::nullopt},
        {"__CHANNEL__:99999999999999999999999999", std::nullopt},
        {"__CHANNEL__:", std::nullopt},
        {"__CHANNEL__:+", std::nullopt},
        {"__CHANNEL__:-1", std::nullopt},
        {"__CHANNEL__:1a", std::nullopt},
        {"__CHANNEL__: 1", std::nullopt},
        {"__channel__:1", std::nullopt},
        {" __CHANNEL__:1", std::nullopt},
        {"17", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_channel_id(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace velmoran::framework
