// cloud_chat against each built-in provider's own streaming format, on its real host name over TLS: the
// OpenAI-style server-sent events of OpenAI and Gemini and Anthropic's named events, cut at every byte
// inside the multi-byte characters they carry and sent with pauses between the pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "cloud/provider_fake.h"
#include "cloud/support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "keychain/keychain.h"
#include "relay/cancel_registry.h"
#include "support/peer.h"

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

// The text a chat sent on `channel`, joined. Every piece must be whole text on its own: no character
// arrives split between two messages.
template <class App>
std::string relayed_text(App& t, std::uint32_t channel) {
    std::string relayed;
    for (const auto& message : t.test_app().capture().messages(channel)) {
        auto text = json::parse(message);
        EXPECT_TRUE(text && text->is_string()) << message;
        if (!text || !text->is_string()) continue;
        EXPECT_TRUE(!text->as_string().empty() && utf8::is_valid(text->as_string())) << message;
        relayed += text->as_string();
    }
    return relayed;
}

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

// The words as OpenAI-style events, each event ending with `end`, then the closing [DONE].
std::string openai_answer(std::string_view end = "\n\n") {
    std::string out;
    for (auto word : kWords)
        out += openai_event(word, end);
    return out + "data: [DONE]" + std::string(end);
}

std::string anthropic_answer() {
    std::string out =
        "event: message_start\ndata: "
        R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}})"
        "\n\nevent: content_block_start\ndata: "
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n";
    for (auto word : kWords)
        out += anthropic_event(word);
    return out +
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "event: message_delta\ndata: "
           "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

std::vector<Provider> providers() {
    const std::string openai = openai_answer(), gemini = openai_answer("\r\n\r\n"),
                      anthropic = anthropic_answer();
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
        EXPECT_EQ(relayed_text(t, channel), p.answer);
        const auto requests = peer->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().target, p.path);
        EXPECT_EQ(requests.back().header(p.auth_header),
                  std::optional<std::string>(std::string(p.auth_value)));
        EXPECT_EQ(requests.back().header("host"), std::optional<std::string>(std::string(p.host)));
    }
}

// Vertex answers on both of its routes: the OpenAI-compatible endpoint for Gemini and the other
// models, Anthropic's publisher route for Claude, each in its own format and each with the access token
// that the token endpoint gave for the service account's signed assertion.
TEST(CloudChatStreams, VertexAnswersArriveOnBothRoutesWithTheFetchedToken) {
    require_keyring();
    constexpr std::string_view kHost = "aiplatform.googleapis.com";
    constexpr std::string_view kToken = "ya29.vertex-chat";
    constexpr std::string_view kEmail = "velmoran@proj-1.iam.gserviceaccount.com";
    struct Route {
        std::string_view name, model, target;
        std::string answer;
    };
    const Route cases[] = {
        {"openapi", "gemini-2.0-flash",
         "/v1/projects/proj-1/locations/global/endpoints/openapi/chat/completions", openai_answer()},
        {"anthropic", "claude-3-5-sonnet-v2@20241022",
         "/v1/projects/proj-1/locations/global/publishers/anthropic/models/"
         "claude-3-5-sonnet-v2@20241022:streamRawPredict",
         anthropic_answer()},
    };

    std::string routes =
        R"([{"host":"oauth2.googleapis.com","method":"POST","target":"/token","token":{"public_key_pem":)" +
        json::to_text(json::Value(service_account_key().public_pem)) +
        fmt::format(R"(,"client_email":"{}","access_token":"{}"}}}})", kEmail, kToken);
    for (const auto& c : cases) {
        json::Array pieces;
        for (const auto& piece : cut_inside_characters(c.answer))
            pieces.emplace_back(base64::encode(piece));
        routes += fmt::format(
            R"(,{{"host":"{}","method":"POST","target":"{}","headers":{{"content-type":"application/json"}},)"
            R"("auth":{{"bearer":"{}"}},"refusal":{{"status":401,"body":"{{\"error\":{{\"code\":401,\"status\":\"UNAUTHENTICATED\"}}}}"}},)"
            R"("answer":{{"status":200,"content_type":"text/event-stream","interval_ms":2,"pieces_b64":{}}}}})",
            kHost, c.target, kToken, json::to_text(json::Value(std::move(pieces))));
    }
    auto fake = ProviderFake::start(routes + "]", {"oauth2.googleapis.com", std::string(kHost)});
    CloudApp t(
        fmt::format(
            R"([{{"id":"vertex-1","kind":"vertex","name":"GCP","settings":{{"region":"global","projectId":"proj-1","clientEmail":"{}"}}}}])",
            kEmail),
        reaching(*fake));
    t.test_app().app().manage(std::make_shared<CancelRegistry>(t.test_app().app().clock()));
    ASSERT_TRUE(
        keychain::write_secret_raw(t.keys().service(), "connection:vertex-1", service_account_key().der));

    std::uint32_t channel = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(cut_inside_characters(c.answer).size(), 6u);
        ++channel;
        const std::string reply = t.invoke(
            "cloud_chat",
            fmt::format(
                R"({{"requestId":"v-{}","connectionId":"vertex-1","model":"{}","body":{{"stream":true,"messages":[]}},"onChunk":"__CHANNEL__:{}"}})",
                c.name, c.model, channel));
        EXPECT_EQ(reply, "null");
        EXPECT_EQ(relayed_text(t, channel), c.answer);
        const auto requests = fake->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().target, c.target);
        EXPECT_EQ(requests.back().verdict, "ok");
        EXPECT_EQ(requests.back().values("authorization"),
                  std::vector<std::string>{fmt::format("Bearer {}", kToken)});
    }
    // The token was fetched once, before the first chat, and the second chat reused it.
    std::vector<std::string> targets;
    for (const auto& r : fake->requests()) {
        EXPECT_EQ(r.verdict, "ok") << r.target;
        targets.push_back(r.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/token", std::string(cases[0].target),
                                                 std::string(cases[1].target)}));
}

}  // namespace
}  // namespace velmoran::cloud_test
