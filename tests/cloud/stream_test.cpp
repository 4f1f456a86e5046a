// cloud_chat against each built-in provider's own streaming format, on its real host name over TLS: the
// OpenAI-style server-sent events of OpenAI and Gemini and Anthropic's named events, cut at every byte
// inside the multi-byte characters they carry and sent with pauses between the pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "cancel_registry.h"
#include "cloud/support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "keychain.h"
#include "support/peer.h"
#include "utf8.h"

namespace velmoran::cloud_test {
namespace {

struct Provider {
    std::string_view connection, host, path, entry, key, auth_header, auth_value;
    std::string answer;
};

// The connections that are not built in, and where the hosted models' account website is.
constexpr std::string_view kStored =
    R"([{"id":"azure-00000001","kind":"azure","name":"Work","settings":{"baseUrl":"https://work.openai.azure.com"}}])";
constexpr std::string_view kAccountOrigin = "https://accounts.velmoran.test";

std::string openai_event(std::string_view text, std::string_view end = "\n\n") {
    return "data: " +
           json::to_text(json::Value(json::Object{
               {"object", "chat.completion.chunk"},
               {"choices", json::Array{json::Value(json::Object{
                               {"index", 0},
                               {"delta", json::Value(json::Object{{"content", std::string(text)}})}})}}})) +
           std::string(end);
}

std::string anthropic_event(std::string_view text) {
    return "event: content_block_delta\ndata: " +
           json::to_text(json::Value(json::Object{
               {"type", "content_block_delta"},
               {"index", 0},
               {"delta", json::Value(json::Object{{"type", "text_delta"}, {"text", std::string(text)}})}})) +
           "\n\n";
}

// "é" (2 bytes), "€" (3) and "😀" (4), so every cut length inside a character occurs.
constexpr std::string_view kWords[] = {"caf\xC3\xA9", " 5 \xE2\x82\xAC", " \xF0\x9F\x98\x80", "!"};

std::vector<Provider> providers() {
    std::string openai, gemini,
        anthropic =
            "event: message_start\ndata: "
            R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}})"
            "\n\nevent: content_block_start\ndata: "
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
            "\n\n";
    for (auto word : kWords) {
        openai += openai_event(word);
        gemini += openai_event(word, "\r\n\r\n");
        anthropic += anthropic_event(word);
    }
    openai += "data: [DONE]\n\n";
    gemini += "data: [DONE]\r\n\r\n";
    anthropic +=
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
        "event: message_delta\ndata: "
        "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return {
        {"openai", "api.openai.com", "/v1/chat/completions", "provider:openai", "sk-openai-1",
         "authorization", "Bearer sk-openai-1", openai},
        {"gemini", "generativelanguage.googleapis.com", "/v1beta/openai/chat/completions", "provider:gemini",
         "gm-key-1", "authorization", "Bearer gm-key-1", gemini},
        {"anthropic", "api.anthropic.com", "/v1/messages", "provider:anthropic", "sk-ant-1", "x-api-key",
         "sk-ant-1", anthropic},
        // The OpenAI-compatible kinds stream the same events from their own addresses.
        {"openrouter", "openrouter.ai", "/api/v1/chat/completions", "provider:openrouter", "or-key-1",
         "authorization", "Bearer or-key-1", openai},
        {"azure-00000001", "work.openai.azure.com", "/openai/v1/chat/completions",
         "connection:azure-00000001", "az-key-1", "api-key", "az-key-1", openai},
        {"hosted", "accounts.velmoran.test", "/api/hosted/v1/chat/completions", "account:device_token",
         "device-token-1", "authorization", "Bearer device-token-1", openai},
    };
}

// The answer cut after every byte that is not the last of its character, so each piece but the last
// ends inside a character; the first piece arrives at once, the others after a pause.
std::vector<std::string> cut_inside_characters(const std::string& answer) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
        const auto next = static_cast<unsigned char>(answer[i + 1]);
        if ((next & 0xC0) == 0x80) {
            pieces.push_back(answer.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    pieces.push_back(answer.substr(start));
    return pieces;
}

std::string script(const std::vector<Provider>& all) {
    std::string routes;
    for (const auto& p : all) {
        std::string chunks;
        int n = 0;
        for (const auto& piece : cut_inside_characters(p.answer))
            chunks += (chunks.empty() ? "" : ",") +
                      json::to_text(json::Value(
                          json::Object{{"data_b64", base64::encode(piece)}, {"delay_ms", n++ == 0 ? 0 : 3}}));
        routes += (routes.empty() ? "" : ",") +
                  fmt::format(
                      R"({{"method":"POST","path":"{}","answers":[{{"status":200,)"
                      R"("headers":[["Content-Type","text/event-stream"]],"chunked":true,"chunks":[{}]}}]}})",
                      p.path, chunks);
    }
    return R"({"routes":[)" + routes + "]}";
}

TEST(CloudChatStreams, EachProvidersFormatArrivesWholeAndInOrder) {
    require_keyring();
    const auto all = providers();
    testing::PeerOptions tls;
    tls.tls = true;
    tls.tls_hosts.clear();
    for (const auto& p : all)
        tls.tls_hosts.emplace_back(p.host);
    auto peer = testing::Peer::start(script(all), tls);

    cloud::CloudOptions options = with_account_origin(std::string(kAccountOrigin));
    options.client.extra_ca_pem = peer->ca_pem();
    options.client.use_system_proxy = false;
    for (const auto& p : all)
        options.pins.push_back(http::HostPin{std::string(p.host), 443, "127.0.0.1", peer->port()});
    CloudApp t(std::string(kStored), std::move(options));
    t.test_app().app().manage(std::make_shared<CancelRegistry>(t.test_app().app().clock()));

    std::uint32_t channel = 40;
    for (const auto& p : all) {
        SCOPED_TRACE(p.connection);
        ASSERT_TRUE(keychain::write_secret(t.keys().service(), p.entry, p.key));
        ASSERT_GT(cut_inside_characters(p.answer).size(), 6u);
        ++channel;
        const std::string reply = t.invoke(
            "cloud_chat",
            fmt::format(
                R"({{"requestId":"s-{}","connectionId":"{}","model":"m-1","body":{{"stream":true,"messages":[]}},"onChunk":"__CHANNEL__:{}"}})",
                p.connection, p.connection, channel));
        EXPECT_EQ(reply, "null");
        std::string relayed;
        for (const auto& message : t.test_app().capture().messages(channel)) {
            auto text = json::parse(message);
            ASSERT_TRUE(text && text->is_string()) << message;
            // Every piece is whole text on its own: no character arrives split.
            EXPECT_TRUE(!text->as_string().empty() && utf8::is_valid(text->as_string()));
            relayed += text->as_string();
        }
        EXPECT_EQ(relayed, p.answer);
        const auto requests = peer->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().target, p.path);
        EXPECT_EQ(requests.back().header(p.auth_header),
                  std::optional<std::string>(std::string(p.auth_value)));
        EXPECT_EQ(requests.back().header("host"), std::optional<std::string>(std::string(p.host)));
    }
}

}  // namespace
}  // namespace velmoran::cloud_test
