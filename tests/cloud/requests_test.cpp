// Provider requests: credentials, chat addresses, and every kind's request as its provider receives it,
// on the real https host names (pinned to a loopback fake that refuses anything but the exact request).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/provider_fake.h"
#include "cloud/requests.h"
#include "cloud/support.h"
#include "framework/clock.h"
#include "support/peer.h"

namespace velmoran::cloud_test {
namespace {

using cloud::Connection;
using cloud::Kind;

// Follows a provider request from its parts to its arrival: first the address for a connection and
// model, then the credential, then the complete request as a local server receives it. The
// CloudRequests tests run against one table of routes, and the keys and targets in their cases
// must agree with that table. Their send helper looks up the credential, picks the address, builds
// the request, and passes the transfer from request_headers to send_checked, stopping at the first
// error. The CloudRequestLimits tests use a plain http peer instead, to try time limits and
// damaged answers.
constexpr std::string_view kAccountOrigin = "https://accounts.velmoran.test";
// The opening shared by the sentences for a provider that gave no answer, whatever the cause.
constexpr std::string_view kReached = "Couldn't reach the provider";
// Both time limits, the overall one and the one on silence, end in this same sentence.
constexpr std::string_view kTookTooLong =
    "Couldn't reach the provider: it took too long to answer. Try again; if it keeps happening, check the "
    "connection (or the server's address).";
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kPinnedMs = 1'700'000'000'000;

// The id matters for the key, which is saved under "connection:" and the id. The fixed name "Mine"
// is what error texts show for such a connection.
Connection stored(std::string id, Kind kind, cloud::Settings settings = {}) {
    return Connection{std::move(id), kind, "Mine", std::move(settings)};
}

TEST(CloudChatUrl, EveryKind) {
    // A Cloud without the app around it is enough, since this test only builds addresses and sends
    // nothing.
    auto cloud = *cloud::Cloud::create(std::nullopt, with_account_origin(std::string(kAccountOrigin)));
    struct Case {
        std::string_view name;
        Connection connection;
        std::string model;
        std::string expected;
        bool ollama = false;
    };
    // Small differences choose the address. Lower-case "us" and "eu" get the rep hosts, while "EU"
    // is treated as an ordinary location: lower-cased in the host, unchanged in the path. A model
    // starting with lower-case "claude" goes to the anthropic publisher path and "Claude-3" to the
    // openapi one. On Vertex the @ of a Claude model stays and a colon becomes %3A; Bedrock
    // encodes both, and a slash too, so that a/b@c stays one path segment, a%2Fb%40c. The ollama
    // flag matters for a custom connection and is ignored for Azure.
    const Case cases[] = {
        {"openai", cloud::builtin_connection(Kind::OpenAi), "gpt-4o",
         "https://api.openai.com/v1/chat/completions"},
        {"anthropic", cloud::builtin_connection(Kind::Anthropic), "claude-3-5-haiku-latest",
         "https://api.anthropic.com/v1/messages"},
        {"gemini", cloud::builtin_connection(Kind::Gemini), "gemini-2.0-flash",
         "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"},
        {"openrouter", cloud::builtin_connection(Kind::OpenRouter), "x/y",
         "https://openrouter.ai/api/v1/chat/completions"},
        {"custom", stored("c", Kind::Custom, at_address("http://127.0.0.1:11434/v1")), "llama3",
         "http://127.0.0.1:11434/v1/chat/completions"},
        {"custom's ollama route", stored("c", Kind::Custom, at_address("http://127.0.0.1:11434/v1/")),
         "llama3", "http://127.0.0.1:11434/api/chat", true},
        {"ollama flag ignored for azure", stored("a", Kind::Azure, at_address("https://r.openai.azure.com")),
         "dep", "https://r.openai.azure.com/openai/v1/chat/completions", true},
        {"bedrock with a colon", stored("b", Kind::Bedrock, bedrock_settings("eu-central-1")),
         "anthropic.claude-3-5-sonnet-20240620-v1:0",
         "https://bedrock-runtime.eu-central-1.amazonaws.com/model/"
         "anthropic.claude-3-5-sonnet-20240620-v1%3A0/"
         "converse-stream"},
        {"bedrock profile with slash and at sign", stored("b", Kind::Bedrock, bedrock_settings("us-east-1")),
         "a/b@c", "https://bedrock-runtime.us-east-1.amazonaws.com/model/a%2Fb%40c/converse-stream"},
        {"vertex global", stored("v", Kind::Vertex, vertex_settings("global", "proj-1")), "gemini-2.0-flash",
         "https://aiplatform.googleapis.com/v1/projects/proj-1/locations/global/endpoints/openapi/chat/"
         "completions"},
        {"vertex us", stored("v", Kind::Vertex, vertex_settings("us", "p")), "gemini-2.0-flash",
         "https://aiplatform.us.rep.googleapis.com/v1/projects/p/locations/us/endpoints/openapi/chat/"
         "completions"},
        {"vertex eu", stored("v", Kind::Vertex, vertex_settings("eu", "p")), "gemini-2.0-flash",
         "https://aiplatform.eu.rep.googleapis.com/v1/projects/p/locations/eu/endpoints/openapi/chat/"
         "completions"},
        {"vertex EU is a location", stored("v", Kind::Vertex, vertex_settings("EU", "p")), "gemini",
         "https://eu-aiplatform.googleapis.com/v1/projects/p/locations/EU/endpoints/openapi/chat/"
         "completions"},
        {"vertex region", stored("v", Kind::Vertex, vertex_settings("europe-west4", "p")), "gemini",
         "https://europe-west4-aiplatform.googleapis.com/v1/projects/p/locations/europe-west4/endpoints/"
         "openapi/"
         "chat/completions"},
        {"vertex claude", stored("v", Kind::Vertex, vertex_settings("us-east5", "p")),
         "claude-3-5-sonnet-v2@20241022",
         "https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/us-east5/publishers/anthropic/"
         "models/"
         "claude-3-5-sonnet-v2@20241022:streamRawPredict"},
        {"vertex claude keeps other bytes encoded", stored("v", Kind::Vertex, vertex_settings("global", "p")),
         "claude:x@1",
         "https://aiplatform.googleapis.com/v1/projects/p/locations/global/publishers/anthropic/models/"
         "claude%3Ax@1:streamRawPredict"},
        {"vertex Claude with a capital", stored("v", Kind::Vertex, vertex_settings("global", "p")),
         "Claude-3",
         "https://aiplatform.googleapis.com/v1/projects/p/locations/global/endpoints/openapi/chat/"
         "completions"},
        {"hosted", cloud::builtin_connection(Kind::Hosted), "any",
         "https://accounts.velmoran.test/api/hosted/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        auto address = cloud::chat_url(*cloud, c.connection, c.model, c.ollama);
        // The assertion stops the test here because the next line dereferences the address.
        ASSERT_TRUE(address) << c.name << ": " << address.error().message;
        EXPECT_EQ(address->href(), c.expected) << c.name;
    }

    // Settings without an address and an address that can't be parsed end in the same sentence.
    EXPECT_EQ(cloud::chat_url(*cloud, stored("c", Kind::Custom), "m").error().message,
              "The connection's address is invalid.");
    EXPECT_EQ(
        cloud::chat_url(*cloud, stored("c", Kind::Azure, at_address("not an address")), "m").error().message,
        "The connection's address is invalid.");
    // An origin of nothing but spaces counts as not configured, so a hosted address is an error
    // and not a path without a host.
    auto unconfigured = *cloud::Cloud::create(std::nullopt, with_account_origin("  "));
    EXPECT_EQ(cloud::chat_url(*unconfigured, cloud::builtin_connection(Kind::Hosted), "m").error().message,
              "The account website is not configured. Set VITE_VELMORAN_ACCOUNT_URL in app/.env.local and "
              "rebuild.");
}

TEST(CloudOllamaRoot, TrimsSlashesThenOneV1) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://h:11434/v1", "http://h:11434"},
        {"http://h:11434/v1/", "http://h:11434"},
        {"http://h:11434/v1//", "http://h:11434"},
        {"http://h:11434/v1/v1", "http://h:11434/v1"},
        {"http://h:11434", "http://h:11434"},
        {"http://h:11434///", "http://h:11434"},
        {"http://h:11434/api/v1x", "http://h:11434/api/v1x"},
        {"/v1", ""},
    };
    for (const auto& [base, root] : cases)
        EXPECT_EQ(cloud::ollama_root(base), root) << base;
}

TEST(CloudCredential, MissingKeysAndTheirTexts) {
    require_keyring();
    CloudApp t;
    auto& cloud = t.cloud();
    // Nothing has been saved for these connections yet. The text names a built-in provider by its
    // product name and a stored connection by its own name, while hosted models ask for a sign-in
    // because their credential is the account's.
    EXPECT_EQ(cloud::require_account(cloud, cloud::builtin_connection(Kind::Gemini)).error().message,
              "No key saved for Google Gemini. Add one in Settings.");
    EXPECT_EQ(cloud::require_account(cloud, stored("bedrock-1", Kind::Bedrock)).error().message,
              "No key saved for Mine. Add one in Settings.");
    EXPECT_EQ(cloud::require_account(cloud, cloud::builtin_connection(Kind::Hosted)).error().message,
              "Sign in on the Account page to use hosted models.");
    // A custom server may need no key, so a missing one is a success that holds an empty optional.
    // Callers must tell that apart from a failed lookup, hence the two checks.
    auto custom = cloud::require_account(cloud, stored("custom-1", Kind::Custom));
    ASSERT_TRUE(custom);
    EXPECT_EQ(*custom, std::nullopt);

    // The same connection was just looked up without a key, so finding this one shows that the
    // earlier absence wasn't remembered.
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "connection:custom-1", "ck"));
    EXPECT_EQ(*cloud::require_account(cloud, stored("custom-1", Kind::Custom)), "ck");
    // Bytes that aren't valid UTF-8 give empty text, just as a missing key does, while a valid
    // two-byte letter passes unchanged.
    EXPECT_EQ(cloud::key_text(std::string("\xff\xfe")), "");
    EXPECT_EQ(cloud::key_text(std::nullopt), "");
    EXPECT_EQ(cloud::key_text(std::string("sk-\xC3\xA9")), "sk-\xC3\xA9");
}

// ---- requests on the wire -------------------------------------------------------------------------

std::string json_string(std::string_view text) {
    // Quotes and escapes the text, so that the line breaks of a PEM key can stand inside the JSON
    // of a route.
    return json::to_text(std::string(text));
}

// These names go into the fake's certificate and into its pins. A route added for another host
// needs its name here too, or requests for that host won't be led to the fake.
const std::vector<std::string> kHosts = {
    "api.openai.com",
    "api.anthropic.com",
    "generativelanguage.googleapis.com",
    "openrouter.ai",
    "llm.example.com",
    "work.openai.azure.com",
    "bedrock-runtime.eu-central-1.amazonaws.com",
    "aiplatform.googleapis.com",
    "aiplatform.eu.rep.googleapis.com",
    "us-east5-aiplatform.googleapis.com",
    "oauth2.googleapis.com",
    "accounts.velmoran.test",
};

// The tests compare the body that arrived with this text byte for byte, so spacing and member
// order count.
constexpr std::string_view kChatBody = R"({"messages":[{"content":"Hi","role":"user"}],"stream":true})";

// The routes of every provider: each answers only its exact request.
std::string routes() {
    // Ends without the route's closing brace, which each route adds after it.
    const std::string ok = R"("answer":{"body":"{\"ok\":true}"})";
    // Ends with the brace that closes "headers". The Anthropic and OpenRouter routes cut off that
    // last character to add a header of their own and then close the object again.
    const std::string json_post = R"("method":"POST","headers":{"content-type":"application/json"})";
    // "auth" is the credential a route demands and "refusal" the answer to a wrong one, which the
    // refusal test later expects word for word. The /token route checks the sign-in against the
    // public half of the service account's key and hands out "ya29.fake-token". The Vertex routes
    // accept that token alone, so a Vertex chat can succeed only after the exchange. The keys here
    // have to match those the test cases save.
    std::vector<std::string> r = {
        R"({"host":"api.openai.com","target":"/v1/chat/completions",)" + json_post +
            R"(,"auth":{"bearer":"sk-openai"},"refusal":{"status":401,"body":"{\"error\":{\"message\":\"Incorrect API key provided: sk-wrong.\",\"type\":\"invalid_request_error\",\"code\":\"invalid_api_key\"}}"},)" +
            ok + "}",
        R"({"host":"api.openai.com","method":"GET","target":"/v1/models","absent":["content-type"],"auth":{"bearer":"sk-openai"},)" +
            ok + "}",
        R"({"host":"api.anthropic.com","target":"/v1/messages",)" +
            json_post.substr(0, json_post.size() - 1) +
            R"(,"anthropic-version":"2023-06-01"},"auth":{"header":"x-api-key","value":"sk-ant"},"refusal":{"status":401,"body":"{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}"},)" +
            ok + "}",
        R"({"host":"generativelanguage.googleapis.com","target":"/v1beta/openai/chat/completions",)" +
            json_post +
            R"(,"auth":{"bearer":"gm-key"},"refusal":{"status":400,"body":"[{\"error\":{\"code\":400,\"message\":\"API key not valid. Please pass a valid API key.\",\"status\":\"INVALID_ARGUMENT\"}}]"},)" +
            ok + "}",
        R"({"host":"openrouter.ai","target":"/api/v1/chat/completions",)" +
            json_post.substr(0, json_post.size() - 1) +
            R"(,"X-Title":"Velmoran"},"auth":{"bearer":"or-key"},)" + ok + "}",
        R"({"host":"llm.example.com","target":"/v1/chat/completions",)" + json_post +
            R"(,"auth":{"none":true},)" + ok + "}",
        R"({"host":"llm.example.com","target":"/keyed/v1/chat/completions",)" + json_post +
            R"(,"auth":{"bearer":"custom-key"},)" + ok + "}",
        R"({"host":"work.openai.azure.com","target":"/openai/v1/chat/completions",)" + json_post +
            R"(,"auth":{"header":"api-key","value":"az-key"},)" + ok + "}",
        R"({"host":"bedrock-runtime.eu-central-1.amazonaws.com","target":"/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse-stream",)" +
            json_post +
            R"(,"auth":{"sigv4":{"access_key":"AKIDEXAMPLE","secret_key":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY","region":"eu-central-1","service":"bedrock"}},"refusal":{"status":403,"body":"{\"message\":\"The request signature we calculated does not match the signature you provided.\"}"},)" +
            ok + "}",
        R"({"host":"bedrock-runtime.eu-central-1.amazonaws.com","target":"/model/amazon.nova-lite-v1%3A0/converse-stream",)" +
            json_post + R"(,"auth":{"bearer":"ABSKbedrockapikey"},)" + ok + "}",
        R"({"host":"oauth2.googleapis.com","method":"POST","target":"/token","token":{"public_key_pem":)" +
            json_string(service_account_key().public_pem) +
            R"(,"client_email":"velmoran@proj-1.iam.gserviceaccount.com","access_token":"ya29.fake-token","expires_in":3599}})",
        R"({"host":"aiplatform.googleapis.com","target":"/v1/projects/proj-1/locations/global/endpoints/openapi/chat/completions",)" +
            json_post + R"(,"auth":{"bearer":"ya29.fake-token"},)" + ok + "}",
        R"({"host":"aiplatform.eu.rep.googleapis.com","target":"/v1/projects/proj-1/locations/eu/endpoints/openapi/chat/completions",)" +
            json_post + R"(,"auth":{"bearer":"ya29.fake-token"},)" + ok + "}",
        R"({"host":"us-east5-aiplatform.googleapis.com","target":"/v1/projects/proj-1/locations/us-east5/publishers/anthropic/models/claude-3-5-sonnet-v2@20241022:streamRawPredict",)" +
            json_post + R"(,"auth":{"bearer":"ya29.fake-token"},)" + ok + "}",
        R"({"host":"accounts.velmoran.test","target":"/api/hosted/v1/chat/completions",)" + json_post +
            R"(,"auth":{"bearer":"device-token-1"},"refusal":{"status":429,"body":"{\"error\":{\"message\":\"Daily limit reached.\"},\"resetsAt\":\"at 00:00 UTC\"}"},)" +
            ok + "}",
    };
    std::string out = "[";
    // The comma goes before every element but the first, since JSON allows none after the last.
    for (std::size_t i = 0; i < r.size(); ++i)
        out += (i ? "," : "") + r[i];
    return out + "]";
}

// Each test gets its own fake and its own app, led to the fake by pins. Keys are saved through
// save_key before send is called, and last_request then shows what arrived. The fake's verdict
// says whether the request was right, while the answer shows what the app made of the reply.
class CloudRequests : public ::testing::Test {
protected:
    void SetUp() override {
        require_keyring();
        // The fake has to run before the options are made, because the pins carry its port and the
        // client needs its CA.
        fake_ = ProviderFake::start(routes(), kHosts);
        cloud::CloudOptions options = reaching(*fake_, with_account_origin(std::string(kAccountOrigin)));
        // A fixed clock makes the date in a signed request predictable. The options keep only a
        // pointer, so clock_ must outlive the app.
        options.clock = &clock_;
        app_ = std::make_unique<CloudApp>(std::nullopt, std::move(options));
    }

    // The key may be binary, as the Vertex test saves a DER key this way. A failed ASSERT leaves
    // only this helper, so the test itself would go on.
    void save_key(std::string_view entry, std::string_view key) {
        ASSERT_TRUE(keychain::write_secret_raw(app_->keys().service(), entry, key));
    }

    // A chat POST (or a bodyless GET) through the sender, the answer read as the model lists read it.
    Result<std::string> send(const Connection& connection, std::string_view model,
                             std::optional<std::string> body = std::string(kChatBody),
                             std::optional<std::string> address = std::nullopt) {
        auto& cloud = app_->cloud();
        // The credential comes first, so a missing key is reported even when the address is bad as
        // well.
        auto credential = cloud::require_account(cloud, connection);
        if (!credential) return fail(credential.error());
        // A given address skips chat_url. The tests use this for the model list and for a path
        // that no route serves; the model is then unused.
        if (!address) {
            auto url = cloud::chat_url(cloud, connection, model);
            if (!url) return fail(url.error());
            address = url->href();
        }
        cloud::ProviderRequest request = cloud::new_request(connection, *credential, *address);
        // Without a body the method stays as new_request set it, which the model list test sees
        // arrive as GET.
        if (body) {
            request.method = "POST";
            request.body = std::move(body);
        }
        // The coroutine reaches `cloud` and `request` through the lambda's captures, which live in
        // the lambda and not in the coroutine's frame. This works because run gives back the
        // finished result before the temporary lambda is destroyed.
        return run([&]() -> boost::asio::awaitable<Result<std::string>> {
            // request_headers gives either a transfer or the reason there is none, such as a
            // failed Vertex sign-in. send_checked takes the transfer over and gives the body's
            // text, or the sentence for a refusal.
            auto transfer = co_await cloud::request_headers(cloud, std::move(request));
            if (!transfer) co_return fail(transfer.error());
            co_return co_await cloud::send_checked(std::move(*transfer));
        }());
    }

    // The requests are kept in a member so that the returned reference stays valid after the call.
    // The next call replaces them, so a reference from an earlier one must not be used any more.
    // The whole log is read again, so requests_ also holds everything sent before.
    const FakeRequest& last_request() {
        requests_ = fake_->requests();
        // back() on an empty vector is undefined, so a request that never arrived ends the test
        // with a clear text.
        if (requests_.empty()) throw std::runtime_error("the fake saw no request");
        return requests_.back();
    }

    // Members are destroyed in reverse order, so the app goes first, then the fake, and the clock
    // the app points to after both.
    framework::ManualClock clock_{kPinnedMs};
    std::unique_ptr<ProviderFake> fake_;
    std::unique_ptr<CloudApp> app_;
    std::vector<FakeRequest> requests_;
};

// The request each kind sends, as the provider sees it.
TEST_F(CloudRequests, EachKindReachesItsProviderExactly) {
    // An empty `entry` means that no key is saved before sending.
    struct Case {
        std::string_view name;
        Connection connection;
        std::string entry, key, model;
        std::string target;
        std::vector<std::string> ordered_headers;  // the kind's headers, in the order they must come
    };
    // Built-in providers keep their key under "provider:", stored connections under "connection:"
    // and their id, and hosted models under the account's device token. Header names are given in
    // the exact letters expected: a bearer key travels as "Authorization", a Bedrock signature as
    // "authorization". Only the exact spelling "accessKey" makes Bedrock sign; "AccessKey" sends
    // the saved key as a bearer key even though an access key id is set.
    const Case cases[] = {
        {"openai",
         cloud::builtin_connection(Kind::OpenAi),
         "provider:openai",
         "sk-openai",
         "gpt-4o",
         "/v1/chat/completions",
         {"content-type", "Authorization"}},
        {"anthropic",
         cloud::builtin_connection(Kind::Anthropic),
         "provider:anthropic",
         "sk-ant",
         "claude",
         "/v1/messages",
         {"content-type", "x-api-key", "anthropic-version"}},
        {"gemini",
         cloud::builtin_connection(Kind::Gemini),
         "provider:gemini",
         "gm-key",
         "gemini-2.0-flash",
         "/v1beta/openai/chat/completions",
         {"content-type", "Authorization"}},
        {"openrouter",
         cloud::builtin_connection(Kind::OpenRouter),
         "provider:openrouter",
         "or-key",
         "a/b",
         "/api/v1/chat/completions",
         {"content-type", "Authorization", "X-Title"}},
        {"custom with a key",
         stored("custom-k", Kind::Custom, at_address("https://llm.example.com/keyed/v1")),
         "connection:custom-k",
         "custom-key",
         "m",
         "/keyed/v1/chat/completions",
         {"content-type", "Authorization"}},
        {"custom without a key",
         stored("custom-n", Kind::Custom, at_address("https://llm.example.com/v1")),
         "",
         "",
         "m",
         "/v1/chat/completions",
         {"content-type"}},
        {"azure",
         stored("azure-1", Kind::Azure, at_address("https://work.openai.azure.com")),
         "connection:azure-1",
         "az-key",
         "deployment",
         "/openai/v1/chat/completions",
         {"content-type", "api-key"}},
        {"bedrock signed",
         stored("bedrock-s", Kind::Bedrock, bedrock_settings("eu-central-1", "accessKey", "AKIDEXAMPLE")),
         "connection:bedrock-s",
         "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
         "anthropic.claude-3-5-sonnet-20240620-v1:0",
         "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse-stream",
         {"content-type", "x-amz-date", "x-amz-content-sha256", "authorization"}},
        {"bedrock api key",
         stored("bedrock-k", Kind::Bedrock, bedrock_settings("eu-central-1", "apiKey")),
         "connection:bedrock-k",
         "ABSKbedrockapikey",
         "amazon.nova-lite-v1:0",
         "/model/amazon.nova-lite-v1%3A0/converse-stream",
         {"content-type", "Authorization"}},
        {"bedrock AccessKey in other letters is a bearer key",
         stored("bedrock-c", Kind::Bedrock, bedrock_settings("eu-central-1", "AccessKey", "AKIDEXAMPLE")),
         "connection:bedrock-c",
         "ABSKbedrockapikey",
         "amazon.nova-lite-v1:0",
         "/model/amazon.nova-lite-v1%3A0/converse-stream",
         {"content-type", "Authorization"}},
        {"hosted",
         cloud::builtin_connection(Kind::Hosted),
         "account:device_token",
         "device-token-1",
         "any",
         "/api/hosted/v1/chat/completions",
         {"content-type", "Authorization"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has an entry of its own, so a key saved for an earlier row can't help a later
        // one. The keyless custom connection therefore has a different id from the keyed one.
        if (!c.entry.empty()) save_key(c.entry, c.key);
        auto answer = send(c.connection, c.model);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, R"({"ok":true})");
        // This reference holds until the next row calls last_request.
        const FakeRequest& r = last_request();
        EXPECT_EQ(r.verdict, "ok");
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, kChatBody);
        // values returns every header of that name, so comparing with a list of one also catches a
        // header sent twice.
        EXPECT_EQ(r.values("User-Agent"), std::vector<std::string>{"Velmoran (desktop assistant)"});
        EXPECT_EQ(r.values("Host").size(), 1u);
        EXPECT_EQ(r.values("Host")[0].find(':'), std::string::npos) << "the Host header keeps no port";
        // Checks relative order only, so other headers may stand in between. With content-type at
        // 2, Authorization at 4 and X-Title at 5 the row passes; with Authorization at 1 it fails,
        // since 1 is less than 2.
        std::size_t previous = 0;
        for (const auto& name : c.ordered_headers) {
            // Compares letters exactly, unlike values, because the case of the name is part of
            // what is tested.
            auto at = std::find_if(r.headers.begin(), r.headers.end(),
                                   [&](const auto& h) { return h.first == name; });
            ASSERT_NE(at, r.headers.end()) << name << " was not sent under that name";
            const auto index = static_cast<std::size_t>(at - r.headers.begin());
            EXPECT_GE(index, previous) << name << " came before the header it must follow";
            previous = index;
        }
    }
    // The signature was made at the state's clock.
    auto signed_request = std::find_if(requests_.begin(), requests_.end(), [](const FakeRequest& r) {
        // The signed row is the one that asks for an anthropic model; both bearer rows use an
        // amazon model. requests_ still holds the whole log from the last row, so the search
        // covers every row.
        return r.target.starts_with("/model/anthropic.");
    });
    ASSERT_NE(signed_request, requests_.end());
    // The pinned 1'700'000'000'000 ms is 2023-11-14 22:13:20 UTC, written here in the compact form
    // that AWS signatures use.
    EXPECT_EQ(signed_request->values("x-amz-date"), std::vector<std::string>{"20231114T221320Z"});
}

TEST_F(CloudRequests, VertexSignsInWithItsServiceAccountOncePerToken) {
    // The private half of the key pair whose public half the /token route holds, so the fake can
    // check the signature of the sign-in.
    save_key("connection:vertex-1", service_account_key().der);
    struct Case {
        std::string_view name, region, model, host;
    };
    const Case cases[] = {
        {"global", "global", "gemini-2.0-flash", "aiplatform.googleapis.com"},
        {"multi-region", "eu", "gemini-2.0-flash", "aiplatform.eu.rep.googleapis.com"},
        {"claude in a region", "us-east5", "claude-3-5-sonnet-v2@20241022",
         "us-east5-aiplatform.googleapis.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The region changes from row to row but the id stays "vertex-1", so the rows share one
        // saved key and can share one token. The e-mail has to equal the client_email of the
        // /token route.
        Connection vertex = stored("vertex-1", Kind::Vertex,
                                   vertex_settings(std::string(c.region), "proj-1",
                                                   "velmoran@proj-1.iam.gserviceaccount.com", "key-1"));
        auto answer = send(vertex, c.model);
        ASSERT_TRUE(answer) << answer.error().message;
        const FakeRequest& r = last_request();
        EXPECT_EQ(r.verdict, "ok");
        // Shows that the region picked the host. All the hosts lead to the same fake, so a
        // successful answer alone would say less.
        EXPECT_EQ(r.values("Host"), std::vector<std::string>{std::string(c.host)});
    }
    auto all = fake_->requests();
    // Three chats were sent, one for each region, and a count of 1 means the second and third used
    // the token fetched for the first.
    const auto tokens =
        std::count_if(all.begin(), all.end(), [](const FakeRequest& r) { return r.target == "/token"; });
    EXPECT_EQ(tokens, 1) << "the token is kept for the connection";
    // The sign-in has to come before the first chat, which needs its token as the bearer key.
    EXPECT_EQ(all.front().target, "/token");
    EXPECT_EQ(all.front().verdict, "ok");
}

TEST_F(CloudRequests, AVertexTokenThatCannotBeHadSendsNothing) {
    // This text can't be read as a private key, so there is nothing to sign the token request
    // with.
    save_key("connection:vertex-2", "not a key");
    Connection vertex = stored("vertex-2", Kind::Vertex, vertex_settings("global", "proj-1", "x@y", ""));
    auto answer = send(vertex, "gemini-2.0-flash");
    ASSERT_FALSE(answer);
    // The sign-in host is pinned to the fake too, so an empty log rules out both a token request
    // and a chat sent without a token.
    EXPECT_TRUE(fake_->requests().empty()) << answer.error().message;
}

TEST_F(CloudRequests, ProviderRefusalsBecomeTheirSentences) {
    struct Case {
        std::string_view name;
        Connection connection;
        std::string entry, key;
        std::string expected;
    };
    // Each sentence joins a general reason, the HTTP status and the provider's own message. That
    // message is found in three shapes: under "error" in an object, under "error" in the first
    // element of an array (Gemini), and directly at the top (Bedrock). Gemini answers a bad key
    // with 400 and not 401 or 403, yet the reason given is still the refused key.
    const Case cases[] = {
        {"openai", cloud::builtin_connection(Kind::OpenAi), "provider:openai", "sk-wrong",
         "The API key was refused (wrong, expired, or without access) (HTTP 401): Incorrect API key "
         "provided: "
         "sk-wrong."},
        {"anthropic", cloud::builtin_connection(Kind::Anthropic), "provider:anthropic", "sk-wrong",
         "The API key was refused (wrong, expired, or without access) (HTTP 401): invalid x-api-key"},
        {"gemini", cloud::builtin_connection(Kind::Gemini), "provider:gemini", "wrong",
         "The API key was refused (wrong, expired, or without access) (HTTP 400): API key not valid. Please "
         "pass "
         "a valid API key."},
        {"bedrock",
         stored("bedrock-w", Kind::Bedrock, bedrock_settings("eu-central-1", "accessKey", "AKIDEXAMPLE")),
         "connection:bedrock-w", "not-the-secret",
         "The API key was refused (wrong, expired, or without access) (HTTP 403): The request signature we "
         "calculated does not match the signature you provided."},
    };
    for (const auto& c : cases) {
        save_key(c.entry, c.key);
        // The signed Bedrock route exists for this one model, so any other would meet a missing
        // route and not the refusal of its signature. The other providers' chat addresses here
        // don't contain the model, so "m" will do.
        std::string model =
            c.connection.kind == Kind::Bedrock ? "anthropic.claude-3-5-sonnet-20240620-v1:0" : "m";
        auto answer = send(c.connection, model);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().message, c.expected) << c.name;
    }
    // The account website words a hosted refusal in provider terms on this road.
    save_key("account:device_token", "stale");
    // The saved token differs from the one the route wants, so its 429 comes back. That body also
    // has a "resetsAt" member, which doesn't appear in this sentence.
    EXPECT_EQ(send(cloud::builtin_connection(Kind::Hosted), "m").error().message,
              "Too many requests or quota used up; wait a moment or check your plan (HTTP 429): Daily limit "
              "reached.");
    // An address nobody answers for is refused by the fake itself.
    save_key("provider:openai", "sk-openai");
    // The host is pinned but no route has this path. The 404 is worded as a missing model whatever
    // its cause, and the fake's own message after it tells what really happened.
    EXPECT_EQ(send(cloud::builtin_connection(Kind::OpenAi), "m", std::string(kChatBody),
                   "https://api.openai.com/v1/responses")
                  .error()
                  .message,
              "That model isn't available with this key (HTTP 404): no route for POST /v1/responses on "
              "api.openai.com");
}

TEST_F(CloudRequests, AGetCarriesNoBodyAndNoContentType) {
    save_key("provider:openai", "sk-openai");
    // The absent body makes this a GET, and the full address takes the place of a chat address, so
    // the model can be empty.
    auto answer =
        send(cloud::builtin_connection(Kind::OpenAi), "", std::nullopt, "https://api.openai.com/v1/models");
    ASSERT_TRUE(answer) << answer.error().message;
    const FakeRequest& r = last_request();
    // The route lists content-type under "absent", so this verdict also shows that the header
    // wasn't sent.
    EXPECT_EQ(r.verdict, "ok");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
}

// ---- limits, on a plain loopback peer -------------------------------------------------------------

class CloudRequestLimits : public ::testing::Test {
protected:
    void SetUp() override { require_keyring(); }

    // `bodyless` limits a whole request that has no body, and `silence` limits how long the peer
    // may send nothing. Both are options of the app, so each call builds a new one with its own
    // limits. The peer speaks plain http on loopback and needs neither a certificate nor pins.
    Result<std::string> send(testing::Peer& peer, std::optional<std::string> body, http::Millis bodyless,
                             http::Millis silence) {
        cloud::CloudOptions options;
        options.client.use_system_proxy = false;
        options.client.read_silence = silence;
        options.bodyless_limit = bodyless;
        CloudApp t(std::nullopt, std::move(options));
        // The request is built straight from the peer's address without a credential, so neither
        // the key lookup nor chat_url takes part.
        cloud::ProviderRequest request =
            cloud::new_request(stored("custom-1", Kind::Custom), std::nullopt, peer.url("/v1/models"));
        // The body decides more than the method here, since a request that has one isn't held to
        // the bodyless limit.
        if (body) {
            request.method = "POST";
            request.body = std::move(body);
        }
        auto& cloud = t.cloud();
        return run([&]() -> boost::asio::awaitable<Result<std::string>> {
            auto transfer = co_await cloud::request_headers(cloud, std::move(request));
            if (!transfer) co_return fail(transfer.error());
            co_return co_await cloud::send_checked(std::move(*transfer));
        }());
    }
};

TEST_F(CloudRequestLimits, OnlyARequestWithoutABodyHasAnOverallLimit) {
    // The delay of 1500 ms lies between the two limits used below, 300 and 20000 ms, so each
    // outcome depends on which limit applies and not on small differences in timing.
    auto peer = testing::Peer::start(R"({"default":{"delay_head_ms":1500,"body":"[]"}})");
    using std::chrono::milliseconds;
    // The silence limit of 20000 ms can't be reached in 1500 ms, so it is the overall limit of 300
    // ms that ends this request.
    auto get = send(*peer, std::nullopt, milliseconds(300), milliseconds(20000));
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message, kTookTooLong);
    // The same limits as before, but with a body: the 300 ms no longer count and the answer
    // arrives after 1500 ms. A long chat answer depends on this.
    auto post = send(*peer, std::string("{}"), milliseconds(300), milliseconds(20000));
    ASSERT_TRUE(post) << post.error().message;
    EXPECT_EQ(*post, "[]");
    // The limits are exchanged. A request with a body isn't unlimited, since 300 ms without a byte
    // from the peer ends it.
    auto silent = send(*peer, std::string("{}"), milliseconds(20000), milliseconds(300));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, kTookTooLong);
}

TEST_F(CloudRequestLimits, AnswersThatCannotBeRead) {
    struct Case {
        std::string_view name, answer;
        Result<std::string> expected;
    };
    // A successful answer that breaks off counts as a success with empty text, and the four bytes
    // that did arrive aren't passed on. An error that breaks off keeps its status and general
    // reason but loses the provider's message. Text in iso-8859-1 is converted to UTF-8, so its
    // single-byte é becomes the two bytes C3 A9. A redirect is reported as an error with its
    // status.
    const Case cases[] = {
        {"2xx cut short", R"({"status":200,"body":"0123456789","content_length":100,"reset_after_bytes":4})",
         std::string()},
        {"error cut short", R"({"status":404,"body":"{\"message\":\"gone\"}","reset_after_bytes":3})",
         fail("That model isn't available with this key (HTTP 404).")},
        {"latin-1 text",
         R"({"status":200,"headers":[["Content-Type","text/plain; charset=iso-8859-1"]],"body_b64":"Y2Fm6Q=="})",
         std::string("caf\xC3\xA9")},
        {"a redirect is not followed",
         R"({"status":307,"headers":[["Location","https://elsewhere.example/v1/models"]],"body":""})",
         fail("The server sent the request somewhere else; enter its final address (redirects aren't "
              "followed, so "
              "keys stay with the address they were saved for) (HTTP 307).")},
    };
    for (const auto& c : cases) {
        // The doubled braces are fmt's way of writing single ones, so the row's object becomes the
        // value of "default". Every row starts a new peer, and its count of requests begins at
        // zero.
        auto peer = testing::Peer::start(fmt::format(R"({{"default":{}}})", c.answer));
        auto got = send(*peer, std::nullopt, std::chrono::seconds(20), std::chrono::seconds(20));
        EXPECT_EQ(got, c.expected) << c.name;
        // One request means that a broken answer isn't tried again and that a redirect leads to no
        // second request to this peer.
        EXPECT_EQ(peer->requests().size(), 1u) << c.name;
    }
    auto refused = testing::refused_port();
    cloud::CloudOptions options;
    options.client.use_system_proxy = false;
    CloudApp t(std::nullopt, std::move(options));
    auto& cloud = t.cloud();
    auto request = cloud::new_request(stored("custom-1", Kind::Custom), std::nullopt,
                                      fmt::format("http://127.0.0.1:{}/v1/models", refused));
    // send_checked isn't needed here, because a refused connection already comes back as an error
    // from request_headers.
    auto got = run(cloud::request_headers(cloud, std::move(request)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.substr(0, kReached.size()), kReached);
    EXPECT_EQ(got.error().message,
              "Couldn't reach the provider: the server refused the connection (is it running?).");
    // "::" can't be parsed as an address. The failure arrives as a result with the same sentence
    // chat_url gives, so callers have one way to handle both.
    EXPECT_EQ(
        run(cloud::request_headers(cloud, cloud::new_request(stored("c", Kind::Custom), std::nullopt, "::")))
            .error()
            .message,
        "The connection's address is invalid.");
}

}  // namespace
}  // namespace velmoran::cloud_test
