// cloud_chat and cloud_chat_cancel as the frontend calls them, against scripted peers that stream each
// answer in pieces split where the test chooses (inside characters, inside Bedrock frames).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cloud/aws_event_stream.h"
#include "cloud/provider_fake.h"
#include "cloud/support.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "keychain/keychain.h"
#include "relay/cancel_registry.h"
#include "support/event_stream_frames.h"
#include "support/peer.h"

namespace velmoran::cloud_test {
namespace {

constexpr std::string_view kBedrockHost = "bedrock-runtime.us-east-1.amazonaws.com";

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string chunk(std::string_view data, int delay_ms = 0) {
    return json::to_text(json::Value(json::Object{{"data_b64", base64(data)}, {"delay_ms", delay_ms}}));
}

// A route that answers POSTs of `path` with the pieces, one send each.
std::string streaming_script(std::string_view path, const std::vector<std::string>& pieces,
                             std::string_view extra = "") {
    std::string chunks;
    for (const auto& p : pieces)
        chunks += (chunks.empty() ? "" : ",") + chunk(p, 2);
    return fmt::format(
        R"({{"routes":[{{"method":"POST","path":"{}","answers":[{{"status":200,)"
        R"("headers":[["Content-Type","text/event-stream"]],"chunked":true,"chunks":[{}]{}}}]}}]}})",
        path, chunks, extra);
}

std::string joined_texts(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        auto v = json::parse(m);
        EXPECT_TRUE(v && v->is_string() && !v->as_string().empty()) << m;
        if (v && v->is_string()) out += v->as_string();
    }
    return out;
}

// The app with one custom connection at the peer and a cancel registry, as start-up makes them.
class Chat {
public:
    explicit Chat(std::string stored, cloud::CloudOptions options = {})
        : t(std::move(stored), std::move(options)) {
        t.test_app().app().manage(std::make_shared<CancelRegistry>(t.test_app().app().clock()));
    }
    static std::string custom_at(const testing::Peer& peer) {
        return fmt::format(
            R"([{{"id":"custom-00000001","kind":"custom","name":"Mine","settings":{{"baseUrl":"{}"}}}}])",
            peer.url("/v1").substr(0, peer.url("/v1").size()));
    }
    std::future<framework::Reply> start(std::string_view id, std::string_view connection,
                                        std::string_view body, std::uint32_t channel,
                                        std::string_view model = "m", std::string_view extra = "") {
        return t.test_app().start(
            "cloud_chat",
            framework::Payload::json_text(fmt::format(
                R"({{"requestId":"{}","connectionId":"{}","model":"{}","body":{},"onChunk":"__CHANNEL__:{}"{}}})",
                id, connection, model, body, channel, extra)));
    }
    std::string cancel(std::string_view id) {
        return t.invoke("cloud_chat_cancel", fmt::format(R"({{"requestId":"{}"}})", id));
    }
    std::vector<std::string> messages(std::uint32_t channel) {
        return t.test_app().capture().messages(channel);
    }

    CloudApp t;
};

std::string reply_of(std::future<framework::Reply>& f) {
    EXPECT_EQ(f.wait_for(testing::kWaitLimit), std::future_status::ready);
    return testing::describe(f.get());
}

// Waits until the peer has logged `count` requests: the request reached it.
void await_requests(const testing::Peer& peer, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (peer.requests().size() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(peer.requests().size(), count);
}

// Waits until the peer has seen the client close `connection`.
bool await_left(const testing::Peer& peer, std::uint64_t connection) {
    auto gone = [&] {
        const auto left = peer.left();
        return std::find(left.begin(), left.end(), connection) != left.end();
    };
    const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (!gone() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return gone();
}

class CloudChat : public ::testing::Test {
protected:
    void SetUp() override { require_keyring(); }
};

TEST_F(CloudChat, RelaysTheAnswerAsSentWithCharactersWhole) {
    // "é" (2 bytes), "€" (3) and "😀" (4) are each cut inside, and one piece holds only a partial one.
    const std::string answer =
        "data: {\"t\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}\n\ndata: [DONE]\n\n";
    const std::size_t e = answer.find("\xC3\xA9"), euro = answer.find("\xE2\x82\xAC"),
                      emoji = answer.find("\xF0\x9F");
    const std::vector<std::string> pieces{
        answer.substr(0, e + 1), answer.substr(e + 1, euro + 1 - e - 1), answer.substr(euro + 1, 1),
        answer.substr(euro + 2, emoji + 2 - euro - 2), answer.substr(emoji + 2)};
    auto peer = testing::Peer::start(streaming_script("/v1/chat/completions", pieces));
    Chat chat(Chat::custom_at(*peer));
    auto reply = chat.start(
        "r1", "custom-00000001",
        R"({"stream":true,"model":"m","temperature":0.7,"max":1e3,"messages":[{"role":"user","content":"hi"}]})",
        7);
    EXPECT_EQ(reply_of(reply), "null");
    const auto messages = chat.messages(7);
    EXPECT_EQ(joined_texts(messages), answer);
    EXPECT_LT(messages.size(), pieces.size() + 1);
    ASSERT_EQ(peer->requests().size(), 1u);
    const auto sent = peer->requests()[0];
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    // Sorted members, compact, numbers from their values, nothing added; no key, so no Authorization.
    EXPECT_EQ(
        sent.body,
        R"({"max":1000.0,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"temperature":0.7})");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("authorization"), std::nullopt);
}

TEST_F(CloudChat, OllamaRouteOnlyForCustomConnections) {
    auto peer = testing::Peer::start(streaming_script("/api/chat", {"{\"done\":true}\n"}));
    Chat chat(Chat::custom_at(*peer));
    for (std::string_view flag : {R"(,"ollama":true)"}) {
        auto reply = chat.start("o1", "custom-00000001", "{}", 3, "m", flag);
        EXPECT_EQ(reply_of(reply), "null");
    }
    EXPECT_EQ(joined_texts(chat.messages(3)), "{\"done\":true}\n");
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0].target, "/api/chat");
}

TEST_F(CloudChat, RefusalsBeforeAnyRequest) {
    auto peer = testing::Peer::start(R"({"routes":[]})");
    Chat chat(Chat::custom_at(*peer));
    struct Case {
        std::string_view name, connection, model, expected;
    };
    const Case cases[] = {
        {"unknown connection", "custom-ffffffff", "m", "rejected: That cloud connection no longer exists."},
        {"no key", "openai", "gpt", "rejected: No key saved for OpenAI. Add one in Settings."},
        {"hosted without account", "hosted", "gpt",
         "rejected: Sign in on the Account page to use hosted models."},
    };
    std::uint32_t channel = 20;
    for (const auto& c : cases) {
        auto reply = chat.start(std::string(c.name), c.connection, "{}", ++channel, c.model);
        EXPECT_EQ(reply_of(reply), c.expected) << c.name;
    }
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(CloudChat, ErrorStatusBecomesTheProviderText) {
    auto peer = testing::Peer::start(
        R"({"routes":[{"method":"POST","path":"/v1/chat/completions","answers":[{"status":404,"body":"{\"error\":{\"message\":\"no such model\"}}"}]}]})");
    Chat chat(Chat::custom_at(*peer));
    auto reply = chat.start("e1", "custom-00000001", "{}", 4);
    EXPECT_EQ(reply_of(reply),
              "rejected: That model isn't available with this key (HTTP 404): no such model");
    EXPECT_TRUE(chat.messages(4).empty());
}

TEST_F(CloudChat, ALockedKeychainSendsNoKeyAndSaysSoWhenTheChatFailsForOne) {
    // The provider refuses every call: a custom connection may go without a key, and went without.
    auto peer =
        testing::Peer::start(R"({"routes":[{"method":"POST","path":"/v1/chat/completions","answers":[)"
                             R"({"status":401,"body":"{\"error\":{\"message\":\"missing key\"}}"},)"
                             R"({"status":401,"body":"{\"error\":{\"message\":\"missing key\"}}"}]}]})");
    Chat chat(Chat::custom_at(*peer));
    ASSERT_TRUE(keychain::write_secret(chat.t.keys().service(), "provider:openai", "sk-saved"));
    const std::string refused =
        "rejected: The API key was refused (wrong, expired, or without access) (HTTP 401): missing key";
    const std::string hint =
        " The system keychain is locked, so a saved key can't be read: unlock it, then try again.";
    struct Case {
        std::string_view name;
        bool locked;
        std::string_view connection;
        std::string expected;
    };
    const Case cases[] = {
        {"a keyless connection, open store", false, "custom-00000001", refused},
        {"a keyless connection, locked store", true, "custom-00000001", refused + hint},
        {"a built-in whose key is locked away", true, "openai",
         "rejected: No key could be read for OpenAI." + hint},
    };
    std::uint32_t channel = 40;
    for (const auto& c : cases) {
        chat.t.keys().pretend_locked = c.locked;
        auto reply = chat.start(std::string(c.name), c.connection, "{}", ++channel);
        EXPECT_EQ(reply_of(reply), c.expected) << c.name;
    }
    // Only the two keyless calls went out, and neither carried a key.
    ASSERT_EQ(peer->requests().size(), 2u);
    for (const auto& sent : peer->requests())
        EXPECT_EQ(sent.header("authorization"), std::nullopt);
}

TEST_F(CloudChat, CancelBeforeStartSendsNothing) {
    auto peer = testing::Peer::start(streaming_script("/v1/chat/completions", {"data: x\n\n"}));
    Chat chat(Chat::custom_at(*peer));
    EXPECT_EQ(chat.cancel("c0"), "null");
    auto reply = chat.start("c0", "custom-00000001", "{}", 5);
    EXPECT_EQ(reply_of(reply), "null");
    EXPECT_TRUE(peer->requests().empty());
    EXPECT_TRUE(chat.messages(5).empty());
}

TEST_F(CloudChat, CancelWhileTheHeadIsHeldOrTheAnswerStreams) {
    struct Case {
        std::string_view name;
        std::string answer;
        std::size_t messages_before_cancel;
    };
    const Case cases[] = {
        {"head held", R"({"stall_before_head":true})", 0},
        {"error body held",
         fmt::format(R"({{"status":500,"chunked":true,"chunks":[{}],"stall_after_bytes":4}})",
                     chunk("{\"er")),
         0},
        {"mid-stream",
         fmt::format(R"({{"status":200,"chunked":true,"chunks":[{}],"stall_after_bytes":10}})",
                     chunk("data: 1\n\n\xC3")),
         1},
    };
    std::uint32_t channel = 40;
    for (const auto& c : cases) {
        auto peer = testing::Peer::start(fmt::format(
            R"({{"routes":[{{"method":"POST","path":"/v1/chat/completions","answers":[{}]}}]}})", c.answer));
        Chat chat(Chat::custom_at(*peer));
        ++channel;
        auto reply = chat.start("c1", "custom-00000001", "{}", channel);
        await_requests(*peer, 1);
        if (c.messages_before_cancel) {
            ASSERT_TRUE(chat.t.test_app().capture().wait_messages(channel, c.messages_before_cancel,
                                                                  testing::kWaitLimit));
        }
        EXPECT_EQ(chat.cancel("c1"), "null") << c.name;
        EXPECT_EQ(reply_of(reply), "null") << c.name;
        // The cut character is dropped with the stop.
        EXPECT_EQ(joined_texts(chat.messages(channel)), c.messages_before_cancel ? "data: 1\n\n" : "")
            << c.name;
        // The stop closed the connection the peer was holding.
        const auto connection = peer->requests().at(0).connection;
        EXPECT_TRUE(await_left(*peer, connection)) << c.name;
    }
}

// Waits until `ready` holds for what the fake logged, or the wait limit runs out.
template <class Ready>
bool await_fake(const ProviderFake& fake, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (!ready(fake) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready(fake);
}

TEST_F(CloudChat, CancelWhileTheVertexTokenIsFetchedEndsTheExchange) {
    // The token endpoint takes the assertion and never answers; only the client's going away ends it.
    const std::string routes =
        R"([{"host":"oauth2.googleapis.com","method":"POST","target":"/token","hold":true,"token":{"public_key_pem":)" +
        json::to_text(service_account_key().public_pem) +
        R"(,"client_email":"velmoran@proj-1.iam.gserviceaccount.com","access_token":"ya29.never"}}])";
    auto fake = ProviderFake::start(routes, {"oauth2.googleapis.com", "aiplatform.googleapis.com"});
    cloud::CloudOptions options = reaching(*fake);
    // Far beyond the test's own wait, so that only the stop can end the exchange in time.
    options.token_exchange.limit = std::chrono::hours(1);
    Chat chat(
        R"([{"id":"vertex-1","kind":"vertex","name":"GCP","settings":{"region":"global","projectId":"proj-1","clientEmail":"velmoran@proj-1.iam.gserviceaccount.com"}}])",
        std::move(options));
    ASSERT_TRUE(keychain::write_secret_raw(chat.t.keys().service(), "connection:vertex-1",
                                           service_account_key().der));
    auto reply = chat.start("v1", "vertex-1", R"({"messages":[]})", 60, "gemini-2.0-flash");
    ASSERT_TRUE(await_fake(*fake, [](const ProviderFake& f) { return !f.requests().empty(); }));
    EXPECT_EQ(chat.cancel("v1"), "null");
    ASSERT_EQ(reply.wait_for(testing::kWaitLimit), std::future_status::ready) << "the exchange went on";
    EXPECT_EQ(testing::describe(reply.get()), "null");
    EXPECT_TRUE(chat.messages(60).empty());
    EXPECT_TRUE(await_fake(*fake, [](const ProviderFake& f) { return !f.closed().empty(); }));
    EXPECT_EQ(fake->closed(), std::vector<std::string>{"/token"});
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 1u) << "nothing reached Vertex itself";
    EXPECT_EQ(requests[0].target, "/token");
    EXPECT_EQ(requests[0].verdict, "ok");
}

// ---- Bedrock -----------------------------------------------------------------------------------------

using testing::frame;
using testing::put_be32;
using testing::string_header;

std::string event(std::string_view type, std::string_view payload) {
    return testing::event_frame(type, payload);
}

TEST(CloudEventStream, FramesBecomeDataLines) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string expected;
    };
    const std::string bool_header = std::string("\x04") + "flag" + '\x00';
    const Case cases[] = {
        {"event members sorted, type added", event("d", R"({"b":1,"a":"x","type":"old"})"),
         "data: {\"a\":\"x\",\"b\":1,\"type\":\"d\"}\n\n"},
        {"exception",
         frame(string_header(":message-type", "exception") + string_header(":exception-type", "x"),
               R"({"message":"m"})"),
         "data: {\"message\":\"m\",\"name\":\"x\",\"type\":\"exception\"}\n\n"},
        {"event without type, array payload", frame(string_header(":message-type", "event"), "[1]"),
         "data: {\"type\":\"unknown\"}\n\n"},
        {"error without message",
         frame(string_header(":message-type", "error") + string_header(":error-code", "E"), "no json"),
         "data: {\"message\":\"the request failed\",\"name\":\"E\",\"type\":\"exception\"}\n\n"},
        {"Message and error-message header",
         frame(string_header(":error-message", "h") + string_header(":message-type", "exception"),
               R"({"Message":"M"})"),
         "data: {\"message\":\"M\",\"name\":\"error\",\"type\":\"exception\"}\n\n"},
        {"bool header takes no value", frame(bool_header + string_header(":message-type", "event"), "{}"),
         "data: {\"type\":\"unknown\"}\n\n"},
        {"overrunning header ends the reading",
         frame(string_header(":message-type", "event") + std::string("\x03:xy\x07\x7f\x7f", 7), "{}"),
         "data: {\"type\":\"unknown\"}\n\n"},
        {"empty payload at headers t-16", frame("", ""),
         "data: {\"message\":\"the request failed\",\"name\":\"error\",\"type\":\"exception\"}\n\n"},
    };
    for (const auto& c : cases) {
        aws::FrameBuffer buffer;
        auto out = aws::read_event_stream(buffer, c.bytes);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, c.expected) << c.name;
    }
}

TEST(CloudEventStream, SplitFramesWaitForTheirLastByteAndBadLengthsFail) {
    const std::string two = event("a", "{}") + event("b", "{}");
    aws::FrameBuffer buffer;
    std::string out;
    for (std::size_t i = 0; i + 1 < two.size() / 2; ++i) {
        auto piece = aws::read_event_stream(buffer, two.substr(i, 1));
        ASSERT_TRUE(piece);
        EXPECT_EQ(*piece, "") << i;
    }
    auto rest = aws::read_event_stream(buffer, two.substr(two.size() / 2 - 1));
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}\n\n");

    auto prelude = [](std::uint32_t total, std::uint32_t headers) {
        std::string p;
        put_be32(p, total);
        put_be32(p, headers);
        put_be32(p, 0);
        return p;
    };
    struct Bad {
        std::string_view name;
        std::string bytes;
        bool fails;
    };
    const Bad bad[] = {{"16 MiB + 1", prelude(16777217, 0), true},
                       {"exactly 16 MiB waits", prelude(16777216, 0), false},
                       {"headers t-15", prelude(100, 85), true},
                       {"headers t-16 waits", prelude(100, 84), false}};
    for (const auto& b : bad) {
        aws::FrameBuffer fresh;
        auto r = aws::read_event_stream(fresh, b.bytes);
        EXPECT_EQ(!r, b.fails) << b.name;
        if (!r) {
            EXPECT_EQ(r.error().message, "Bedrock sent a stream the app can't read.") << b.name;
        }
    }
}

TEST_F(CloudChat, BedrockFramesArriveAsTheLinesOfEachFrame) {
    const std::vector<std::string> frames{
        event("messageStart", R"({"role":"assistant"})"),
        event("contentBlockDelta", R"({"delta":{"text":"caf\u00e9"},"contentBlockIndex":0})"),
        event("messageStop", R"({"stopReason":"end_turn"})")};
    std::string all;
    for (const auto& f : frames)
        all += f;
    // Cut inside the first prelude, inside a header, and in the last frame's checksum.
    const std::vector<std::string> pieces{all.substr(0, 5), all.substr(5, 30),
                                          all.substr(35, all.size() - 37), all.substr(all.size() - 2)};
    auto peer =
        testing::Peer::start(streaming_script("/model/anthropic.claude-v2%3A1/converse-stream", pieces),
                             {.tls = true, .tls_hosts = {std::string(kBedrockHost)}});
    cloud::CloudOptions options;
    options.client.extra_ca_pem = peer->ca_pem();
    options.pins = {http::HostPin{std::string(kBedrockHost), 443, "127.0.0.1", peer->port()}};
    Chat chat(
        R"([{"id":"bedrock-0000000a","kind":"bedrock","name":"AWS","settings":{"region":"us-east-1","bedrockAuth":"apiKey"}}])",
        std::move(options));
    ASSERT_TRUE(keychain::write_secret(chat.t.keys().service(), "connection:bedrock-0000000a", "br-key-1"));
    auto reply = chat.start("b1", "bedrock-0000000a", R"({"messages":[]})", 9, "anthropic.claude-v2:1");
    EXPECT_EQ(reply_of(reply), "null");
    std::string expected;
    for (const auto& f : frames) {
        aws::FrameBuffer one;
        expected += *aws::read_event_stream(one, f);
    }
    EXPECT_EQ(expected.substr(0, 52), "data: {\"role\":\"assistant\",\"type\":\"messageStart\"}\n\nda");
    EXPECT_EQ(joined_texts(chat.messages(9)), expected);
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0].header("authorization"), "Bearer br-key-1");
    EXPECT_EQ(peer->requests()[0].header("host"), std::string(kBedrockHost));
}

// A route of the provider fake that streams `pieces` (bytes, one chunk each) to a POST of `target`.
std::string fake_stream_route(std::string_view host, std::string_view target, std::string_view auth,
                              const std::vector<std::string>& pieces, std::string_view content_type) {
    json::Array encoded;
    for (const auto& p : pieces)
        encoded.emplace_back(base64(p));
    return fmt::format(
        R"({{"host":"{}","method":"POST","target":"{}","headers":{{"content-type":"application/json"}},"auth":{},)"
        R"("answer":{{"status":200,"content_type":"{}","pieces_b64":{}}}}})",
        host, target, auth, content_type, json::to_text(json::Value(std::move(encoded))));
}

TEST_F(CloudChat, SignedBedrockChatRelaysEachFrameAsOneDataLine) {
    using testing::event_frame;
    struct Frame {
        std::string bytes;
        std::string_view line;  // the data line it becomes, without its two line feeds
    };
    // Bedrock's own frames: the answer's events, then an exception it reports inside a 200 answer.
    const Frame frames[] = {
        {event_frame("messageStart", R"({"role":"assistant"})"),
         R"(data: {"role":"assistant","type":"messageStart"})"},
        {event_frame("contentBlockDelta", R"({"delta":{"text":"Caf\u00e9 \u20ac"},"contentBlockIndex":0})"),
         R"(data: {"contentBlockIndex":0,"delta":{"text":"Café €"},"type":"contentBlockDelta"})"},
        {event_frame("contentBlockStop", R"({"contentBlockIndex":0})"),
         R"(data: {"contentBlockIndex":0,"type":"contentBlockStop"})"},
        {event_frame("messageStop", R"({"stopReason":"end_turn"})"),
         R"(data: {"stopReason":"end_turn","type":"messageStop"})"},
        {event_frame(
             "metadata",
             R"({"usage":{"outputTokens":3,"inputTokens":12,"totalTokens":15},"metrics":{"latencyMs":250}})"),
         R"(data: {"metrics":{"latencyMs":250},"type":"metadata","usage":{"inputTokens":12,"outputTokens":3,"totalTokens":15}})"},
        {frame(string_header(":exception-type", "throttlingException") +
                   string_header(":content-type", "application/json") +
                   string_header(":message-type", "exception"),
               R"({"message":"Too many tokens, please wait before trying again."})"),
         R"(data: {"message":"Too many tokens, please wait before trying again.","name":"throttlingException","type":"exception"})"},
    };
    std::string all, expected;
    for (const auto& f : frames) {
        all += f.bytes;
        expected += std::string(f.line) + "\n\n";
    }
    // Seven bytes a piece: every frame arrives over several pieces, cut wherever the count falls.
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < all.size(); i += 7)
        pieces.push_back(all.substr(i, 7));

    constexpr std::string_view kTarget = "/model/anthropic.claude-3-5-haiku-20241022-v1%3A0/converse-stream";
    const std::string sigv4 =
        R"({"sigv4":{"access_key":"AKIDEXAMPLE","secret_key":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY","region":"us-east-1","service":"bedrock"}})";
    auto fake = ProviderFake::start(
        "[" + fake_stream_route(kBedrockHost, kTarget, sigv4, pieces, "application/vnd.amazon.eventstream") +
            "]",
        {std::string(kBedrockHost)});
    Chat chat(
        R"([{"id":"bedrock-0000000b","kind":"bedrock","name":"AWS","settings":{"region":"us-east-1","bedrockAuth":"accessKey","accessKeyId":"AKIDEXAMPLE"}}])",
        reaching(*fake));
    ASSERT_TRUE(keychain::write_secret(chat.t.keys().service(), "connection:bedrock-0000000b",
                                       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"));
    auto reply =
        chat.start("b2", "bedrock-0000000b", R"({"messages":[{"role":"user","content":[{"text":"hi"}]}]})",
                   11, "anthropic.claude-3-5-haiku-20241022-v1:0");
    EXPECT_EQ(reply_of(reply), "null");
    const auto messages = chat.messages(11);
    EXPECT_EQ(joined_texts(messages), expected);
    // A line is sent once its frame is whole, so no message ends inside one.
    for (const auto& m : messages) {
        auto text = json::parse(m);
        ASSERT_TRUE(text && text->is_string());
        EXPECT_TRUE(text->as_string().starts_with("data: {") && text->as_string().ends_with("}\n\n")) << m;
    }
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, kTarget);
    // The fake recomputed the signature over this very request and found it equal.
    EXPECT_EQ(requests[0].verdict, "ok");
    EXPECT_EQ(requests[0].body, R"({"messages":[{"content":[{"text":"hi"}],"role":"user"}]})");
}

TEST_F(CloudChat, OllamaFlagIsIgnoredOnBuiltInConnections) {
    struct Case {
        std::string_view connection, host, target, entry, key, auth;
    };
    const Case cases[] = {
        {"openai", "api.openai.com", "/v1/chat/completions", "provider:openai", "sk-openai-2",
         R"({"bearer":"sk-openai-2"})"},
        {"anthropic", "api.anthropic.com", "/v1/messages", "provider:anthropic", "sk-ant-2",
         R"({"header":"x-api-key","value":"sk-ant-2"})"},
        {"gemini", "generativelanguage.googleapis.com", "/v1beta/openai/chat/completions", "provider:gemini",
         "gm-key-2", R"({"bearer":"gm-key-2"})"},
        {"openrouter", "openrouter.ai", "/api/v1/chat/completions", "provider:openrouter", "or-key-2",
         R"({"bearer":"or-key-2"})"},
        {"hosted", "accounts.velmoran.test", "/api/hosted/v1/chat/completions", "account:device_token",
         "device-token-2", R"({"bearer":"device-token-2"})"},
    };
    std::string routes;
    std::vector<std::string> hosts;
    for (const auto& c : cases) {
        routes += (routes.empty() ? "" : ",") +
                  fake_stream_route(c.host, c.target, c.auth,
                                    {fmt::format("data: {{\"via\":\"{}\"}}\n\n", c.connection)},
                                    "text/event-stream");
        hosts.emplace_back(c.host);
    }
    auto fake = ProviderFake::start("[" + routes + "]", hosts);
    Chat chat("[]", reaching(*fake, with_account_origin("https://accounts.velmoran.test")));
    std::uint32_t channel = 80;
    for (const auto& c : cases) {
        ASSERT_TRUE(keychain::write_secret(chat.t.keys().service(), c.entry, c.key)) << c.connection;
        ++channel;
        auto reply = chat.start(fmt::format("ol-{}", c.connection), c.connection, R"({"stream":true})",
                                channel, "m-1", R"(,"ollama":true)");
        EXPECT_EQ(reply_of(reply), "null") << c.connection;
        EXPECT_EQ(joined_texts(chat.messages(channel)),
                  fmt::format("data: {{\"via\":\"{}\"}}\n\n", c.connection))
            << c.connection;
        const auto requests = fake->requests();
        ASSERT_FALSE(requests.empty()) << c.connection;
        EXPECT_EQ(requests.back().target, c.target) << c.connection;
        EXPECT_EQ(requests.back().verdict, "ok") << c.connection;
    }
    EXPECT_EQ(fake->requests().size(), std::size(cases));
}

}  // namespace
}  // namespace velmoran::cloud_test
