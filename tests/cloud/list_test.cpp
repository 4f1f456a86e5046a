// cloud_models as the frontend calls it: every kind's list requests against the provider fake on the
// real host names (an Ollama server and a plain OpenAI-compatible one against the scripted peer), the
// stored names joined in front, and the readers of the Ollama, Bedrock and hosted answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/models.h"
#include "cloud/provider_fake.h"
#include "cloud/support.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "keychain/keychain.h"
#include "support/peer.h"

namespace velmoran::cloud_test {
namespace {

// Writes the models as one JSON array in their given order, so a comparison covers order, names
// and optional members at once; no models give "[]".
std::string listed(const std::vector<cloud::CloudModel>& models) {
    std::string out;
    for (const auto& m : models)
        out += (out.empty() ? "" : ",") + json::to_text(m);
    return "[" + out + "]";
}

// Turns a missing context into "none", so the table can hold numbers and absence in one text
// column.
std::string context_text(std::string_view body) {
    auto c = cloud::read_ollama_context(body);
    return c ? std::to_string(*c) : "none";
}

TEST(CloudModelReaders, OllamaAnswers) {
    // Only an object whose single member is a text "version" counts. The strictness matters
    // because other servers may answer the same path with more members, as the vllm case further
    // down does.
    EXPECT_TRUE(cloud::is_ollama_version(R"({"version":"0.5.7"})"));
    EXPECT_FALSE(cloud::is_ollama_version(R"({"version":"0.5.7","build":"x"})"));
    EXPECT_FALSE(cloud::is_ollama_version(R"({"version":5})"));
    EXPECT_FALSE(cloud::is_ollama_version("0.5.7"));

    // "name" is preferred and "model" is the fallback, so the first entry gives a and the second
    // b. A name that isn't text and an entry that isn't an object are skipped, and the repeated a
    // is kept.
    EXPECT_EQ(cloud::read_ollama_tags(
                  R"({"models":[{"name":"a","model":"x"},{"model":"b"},{"name":1},{"name":"a"},"c"]})"),
              (std::vector<std::string>{"a", "b", "a"}));
    // An object where the array should be reads as an empty list, not as a failure.
    EXPECT_EQ(cloud::read_ollama_tags(R"({"models":{}})"), std::vector<std::string>{});

    struct Case {
        std::string_view name, body, expected;
    };
    // The first usable num_ctx line in "parameters" wins, and model_info is asked only when there
    // is none. Among the context_length members the first by name decides even if its value is
    // unusable: "a" holding the text "7" gives none although "b" holds 5. 18446744073709551616 is
    // 2^64, one more than an unsigned 64-bit number can hold.
    const Case cases[] = {
        {"num_ctx line", R"({"parameters":"stop \"x\"\nnum_ctx 8192\n"})", "8192"},
        {"plus sign, carriage return, spaces", R"({"parameters":"  num_ctx   +4096 \r\nnum_ctx 2"})", "4096"},
        {"negative passed over for the next line", R"({"parameters":"num_ctx -1\nnum_ctx 16"})", "16"},
        {"negative then model_info",
         R"({"parameters":"num_ctx -1","model_info":{"llama.context_length":131072}})", "131072"},
        {"beyond 64 bits", R"({"parameters":"num_ctx 18446744073709551616"})", "none"},
        {"first context member by name decides",
         R"({"model_info":{"b.context_length":5,"a.context_length":"7"}})", "none"},
        {"first context member by name gives",
         R"({"model_info":{"z.context_length":5,"a.context_length":7,"a.other":1}})", "7"},
        {"float context", R"({"model_info":{"a.context_length":7.5}})", "none"},
        {"not json", "num_ctx 5", "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(context_text(c.body), c.expected) << c.name;

    // The first list keeps its order, then come the entries of the second that it lacks: a and b
    // are dropped, and c stays twice because repeats within the second list aren't merged.
    EXPECT_EQ(cloud::collect_unlisted_models({"b", "a"}, {"a", "c", "c", "b"}),
              (std::vector<std::string>{"b", "a", "c", "c"}));
}

TEST(CloudModelReaders, BedrockAndHostedAnswers) {
    // Each rejected entry differs from a good one in one respect: no streaming, a legacy status,
    // no on-demand use, no text output, or an id that isn't text. The claude entry lacks the
    // streaming and lifecycle members and "bare" has them set favourably, so absence counts as
    // acceptable.
    const std::string models = R"({"modelSummaries":[
        {"modelId":"anthropic.claude-v2","providerName":"Anthropic","modelName":"Claude",
         "outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]},
        {"modelId":"no-stream","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"],
         "responseStreamingSupported":false},
        {"modelId":"legacy","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"],
         "modelLifecycle":{"status":"LEGACY"}},
        {"modelId":"provisioned","outputModalities":["TEXT"],"inferenceTypesSupported":["PROVISIONED"]},
        {"modelId":"image","outputModalities":["IMAGE"],"inferenceTypesSupported":["ON_DEMAND"]},
        {"modelId":"bare","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"],
         "responseStreamingSupported":true,"modelLifecycle":{"status":"ACTIVE"}},
        {"modelId":7,"outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]}]})";
    // A profile without a status is kept and only the inactive one falls out; a missing profile
    // name becomes an empty one.
    const std::string profiles = R"({"inferenceProfileSummaries":[
        {"inferenceProfileId":"us.claude","inferenceProfileName":"US Claude","status":"ACTIVE"},
        {"inferenceProfileId":"us.old","inferenceProfileName":"Old","status":"INACTIVE"},
        {"inferenceProfileId":"us.nameless"}]})";
    // Profiles come before models. A model's label joins provider and model name, as in "Anthropic
    // Claude", and falls back to the id when both are missing.
    EXPECT_EQ(listed(cloud::read_bedrock_lists(models, profiles)),
              R"([{"id":"us.claude","name":"US Claude"},{"id":"us.nameless","name":""},)"
              R"({"id":"anthropic.claude-v2","name":"Anthropic Claude"},{"id":"bare","name":"bare"}])");
    // Answers that can't be read as JSON give an empty list, not an error.
    EXPECT_EQ(listed(cloud::read_bedrock_lists("<html>", "")), "[]");

    // A hosted model needs a text name: h2 has none and h3 has a number, so both are dropped,
    // while the repeated h1 stays.
    EXPECT_EQ(
        listed(cloud::read_hosted_models(
            R"({"models":[{"id":"h1","name":"Fast"},{"id":"h2"},{"id":"h3","name":3},{"id":"h1","name":"Again"}]})")),
        R"([{"id":"h1","name":"Fast"},{"id":"h1","name":"Again"}])");
    EXPECT_EQ(listed(cloud::read_hosted_models(R"({"plan":"free"})")), "[]");
}

// ---- listings through the app --------------------------------------------------------------------

constexpr std::string_view kAccountOrigin = "https://accounts.velmoran.test";

// The fake's certificate and the pins are both made from this list, so a host used in routes()
// must also stand here or its requests won't reach the fake.
const std::vector<std::string> kHosts = {
    "api.openai.com",        "api.anthropic.com",      "generativelanguage.googleapis.com",
    "openrouter.ai",         "work.openai.azure.com",  "bedrock.us-east-1.amazonaws.com",
    "oauth2.googleapis.com", "accounts.velmoran.test",
};

// Returns the text quoted and escaped, so the templates that insert it must not put quotes of
// their own around it.
std::string json_string(std::string_view text) {
    return json::to_text(std::string(text));
}

// `auth` is inserted as JSON and `body` as a JSON string, which lets a body be something other
// than JSON. Host and target go in unescaped and must not contain quotes or backslashes.
std::string route(std::string_view host, std::string_view target, std::string_view auth,
                  std::string_view body, int status = 200) {
    // The doubled braces are fmt's escape for single ones. The refusal's message is repeated in
    // the texts RefusalsEndTheListing expects, so the two must change together.
    return fmt::format(
        R"({{"host":"{}","method":"GET","target":"{}","absent":["content-type"],"auth":{},)"
        R"("refusal":{{"status":401,"body":"{{\"error\":{{\"message\":\"Incorrect API key provided.\"}}}}"}},)"
        R"("answer":{{"status":{},"body":{}}}}})",
        host, target, auth, status, json_string(body));
}

std::string routes() {
    // Listed as b before a, while the expected result is sorted by id. The prices are per token
    // and come out per million: 0.000003 becomes 3.0 and 0.000015 becomes 15.0.
    const std::string openrouter_models =
        R"({"data":[{"id":"b/two","name":"Two","context_length":8000,"pricing":{"prompt":"0.000003","completion":"0.000015"}},{"id":"a/one"}]})";
    const std::string bedrock_models =
        R"({"modelSummaries":[{"modelId":"amazon.nova-lite-v1:0","providerName":"Amazon","modelName":"Nova Lite","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]}]})";
    // This profile's id is also a stored name of bedrock-1, which sets up the check that such a
    // model is listed once.
    const std::string bedrock_profiles =
        R"({"inferenceProfileSummaries":[{"inferenceProfileId":"us.amazon.nova-lite-v1:0","inferenceProfileName":"US Nova Lite"}]})";
    // These values must agree with bedrock-1 in kStored and with the secret the test saves for it;
    // otherwise the signature won't match.
    const std::string sigv4 =
        R"({"sigv4":{"access_key":"AKIDEXAMPLE","secret_key":"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY","region":"us-east-1","service":"bedrock"}})";
    // Gemini's body is deliberately no list, and Azure's names a model that must not show up in
    // the result. The token route is put together by hand because it is a POST checked by public
    // key and client email, which route() can't express.
    std::vector<std::string> r = {
        route("api.openai.com", "/v1/models", R"({"bearer":"sk-openai"})",
              R"({"data":[{"id":"gpt-4o"},{"id":"gpt-4o-mini"}]})"),
        route("api.anthropic.com", "/v1/models?limit=100", R"({"header":"x-api-key","value":"sk-ant"})",
              R"({"data":[{"id":"claude-x","display_name":"Claude X"}]})"),
        route("generativelanguage.googleapis.com", "/v1beta/openai/models", R"({"bearer":"gm-key"})",
              "<html>not a list</html>"),
        route("openrouter.ai", "/api/v1/key", R"({"bearer":"or-key"})", R"({"data":{"label":"k"}})"),
        route("openrouter.ai", "/api/v1/models", R"({"bearer":"or-key"})", openrouter_models),
        route("work.openai.azure.com", "/openai/v1/models", R"({"header":"api-key","value":"az-key"})",
              R"({"data":[{"id":"not-a-deployment"}]})"),
        route("bedrock.us-east-1.amazonaws.com", "/foundation-models?byOutputModality=TEXT", sigv4,
              bedrock_models),
        route("bedrock.us-east-1.amazonaws.com",
              "/inference-profiles?maxResults=1000&typeEquals=SYSTEM_DEFINED", sigv4, bedrock_profiles),
        route("accounts.velmoran.test", "/api/hosted/status", R"({"bearer":"device-token-1"})",
              R"({"models":[{"id":"fast","name":"Fast"}]})"),
        R"({"host":"oauth2.googleapis.com","method":"POST","target":"/token","token":{"public_key_pem":)" +
            json_string(service_account_key().public_pem) +
            R"(,"client_email":"velmoran@proj-1.iam.gserviceaccount.com","access_token":"ya29.fake-token","expires_in":3599}})",
    };
    std::string out = "[";
    for (std::size_t i = 0; i < r.size(); ++i)
        out += (i ? "," : "") + r[i];
    return out + "]";
}

// The stored connections hold no secrets; the tests put those in the keychain under "connection:"
// and the id. azure-2 has no "models" member, to show a connection without stored names.
constexpr std::string_view kStored =
    R"([{"id":"azure-1","kind":"azure","name":"Work","settings":{"baseUrl":"https://work.openai.azure.com","models":["prod","test"]}},)"
    R"({"id":"azure-2","kind":"azure","name":"Empty","settings":{"baseUrl":"https://work.openai.azure.com"}},)"
    R"({"id":"bedrock-1","kind":"bedrock","name":"AWS","settings":{"region":"us-east-1","bedrockAuth":"accessKey","accessKeyId":"AKIDEXAMPLE","models":["us.amazon.nova-lite-v1:0","mine"]}},)"
    R"({"id":"vertex-1","kind":"vertex","name":"GCP","settings":{"region":"global","projectId":"proj-1","clientEmail":"velmoran@proj-1.iam.gserviceaccount.com","models":["gemini-2.0-flash"]}}])";

// Runs the app against one fake for all providers. A test saves the keys it needs, calls the
// command by id and then compares the result with the requests the fake recorded.
class CloudModelsCommand : public ::testing::Test {
protected:
    // The fake has to run before the app is built, because the app's options carry the fake's CA
    // and pins.
    void SetUp() override {
        require_keyring();
        fake_ = ProviderFake::start(routes(), kHosts);
        // The hosted service's origin is moved to the test host, which is also in kHosts;
        // `reaching` then pins all hosts to the fake.
        cloud::CloudOptions options = reaching(*fake_, with_account_origin(std::string(kAccountOrigin)));
        app_ = std::make_unique<CloudApp>(std::string(kStored), std::move(options));
    }

    // Writes under the app's own service name, so the app finds the key where it looks for it. The
    // fatal assertion leaves only this helper, not the test that called it.
    void save_key(std::string_view entry, std::string_view key) {
        ASSERT_TRUE(keychain::write_secret_raw(app_->keys().service(), entry, key));
    }
    // The id is put into the JSON unescaped, so it must be plain text without quotes.
    std::string models(std::string_view id) {
        return app_->invoke("cloud_models", fmt::format(R"({{"id":"{}"}})", id));
    }

    // Declared before the app, so it is destroyed after it and the app never outlives the server
    // it talks to.
    std::unique_ptr<ProviderFake> fake_;
    std::unique_ptr<CloudApp> app_;
};

TEST_F(CloudModelsCommand, EveryKindListsThroughItsProvider) {
    save_key("provider:openai", "sk-openai");
    save_key("provider:anthropic", "sk-ant");
    save_key("provider:gemini", "gm-key");
    save_key("provider:openrouter", "or-key");
    save_key("connection:azure-1", "az-key");
    save_key("connection:azure-2", "az-key");
    save_key("connection:bedrock-1", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    // The key is saved as raw DER bytes, the private half of the pair whose public PEM stands in
    // the token route.
    save_key("connection:vertex-1", service_account_key().der);
    save_key("account:device_token", "device-token-1");

    struct Case {
        std::string_view id, expected;
        std::vector<std::string> targets;
    };
    // Azure's list request is made but its models are left out: only the stored names appear, so
    // azure-2 gives an empty list. Gemini's unreadable answer gives an empty list too. Vertex asks
    // only for a token and then returns its stored names.
    const Case cases[] = {
        {"openai",
         R"([{"id":"gpt-4o","name":"gpt-4o"},{"id":"gpt-4o-mini","name":"gpt-4o-mini"}])",
         {"/v1/models"}},
        {"anthropic", R"([{"id":"claude-x","name":"Claude X"}])", {"/v1/models?limit=100"}},
        {"gemini", "[]", {"/v1beta/openai/models"}},
        {"openrouter",
         R"([{"id":"a/one","name":"a/one"},{"id":"b/two","name":"Two","context":8000,"price":{"input":3.0,"output":15.0}}])",
         {"/api/v1/key", "/api/v1/models"}},
        {"azure-1", R"([{"id":"prod","name":"prod"},{"id":"test","name":"test"}])", {"/openai/v1/models"}},
        {"azure-2", "[]", {"/openai/v1/models"}},
        // The stored name that the provider also lists stays bare and first.
        {"bedrock-1",
         R"([{"id":"us.amazon.nova-lite-v1:0","name":"us.amazon.nova-lite-v1:0"},{"id":"mine","name":"mine"},)"
         R"({"id":"amazon.nova-lite-v1:0","name":"Amazon Nova Lite"}])",
         {"/foundation-models?byOutputModality=TEXT",
          "/inference-profiles?maxResults=1000&typeEquals=SYSTEM_DEFINED"}},
        {"vertex-1", R"([{"id":"gemini-2.0-flash","name":"gemini-2.0-flash"}])", {"/token"}},
        {"hosted", R"([{"id":"fast","name":"Fast"}])", {"/api/hosted/status"}},
    };
    // The fake's record grows over all cases, so this marks where the current case's requests
    // start: OpenRouter's two, for example, are at positions 3 and 4, after one each for the three
    // before it.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(models(c.id), c.expected);
        auto requests = fake_->requests();
        // Fatal, because the loop below would read past the end if a request were missing.
        ASSERT_EQ(requests.size(), seen + c.targets.size());
        for (std::size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(requests[seen + i].target, c.targets[i]);
            // The verdict covers the credentials and the forbidden content-type header, which a
            // correct listing alone wouldn't prove.
            EXPECT_EQ(requests[seen + i].verdict, "ok");
        }
        seen = requests.size();
    }
}

TEST_F(CloudModelsCommand, RefusalsEndTheListing) {
    // These three must run before any key is saved, since they rely on the missing key or sign-in
    // being noticed first.
    EXPECT_EQ(app_->invoke_error("cloud_models", R"({"id":"custom-gone"})"),
              "That cloud connection no longer exists.");
    EXPECT_EQ(app_->invoke_error("cloud_models", R"({"id":"openai"})"),
              "No key saved for OpenAI. Add one in Settings.");
    EXPECT_EQ(app_->invoke_error("cloud_models", R"({"id":"hosted"})"),
              "Sign in on the Account page to use hosted models.");
    // Shows that the refusals above were decided locally, without a request to a provider.
    EXPECT_TRUE(fake_->requests().empty());

    // A key the provider refuses; for OpenRouter the key test fails before the list is asked for.
    save_key("provider:openai", "sk-wrong");
    save_key("provider:openrouter", "or-wrong");
    EXPECT_EQ(app_->invoke_error("cloud_models", R"({"id":"openai"})"),
              "The API key was refused (wrong, expired, or without access) (HTTP 401): Incorrect API key "
              "provided.");
    EXPECT_EQ(app_->invoke_error("cloud_models", R"({"id":"openrouter"})"),
              "The API key was refused (wrong, expired, or without access) (HTTP 401): Incorrect API key "
              "provided.");
    auto requests = fake_->requests();
    // One request for each provider: a third would mean that OpenRouter's model list was fetched
    // in spite of the refused key.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/v1/key");
}

// ---- OpenAI-compatible servers, Ollama among them ------------------------------------------------

std::string stored_custom(const std::string& base_url, std::string_view models) {
    // `models` is inserted as it is and must already be a JSON array, while the address is quoted
    // and escaped by json_string.
    return fmt::format(
        R"([{{"id":"custom-00000001","kind":"custom","name":"Mine","settings":{{"baseUrl":{},"models":{}}}}}])",
        json_string(base_url), models);
}

std::string answer(int status, std::string_view body) {
    return fmt::format(R"({{"status":{},"body":{}}})", status, json_string(body));
}

// `answers` is one or more results of answer(), joined by commas; the brackets are added here.
std::string get_route(std::string_view path, const std::string& answers) {
    return fmt::format(R"({{"method":"GET","path":"{}","answers":[{}]}})", path, answers);
}

// One server script with its stored names, the result expected from the command and the exact
// requests that should lead to it.
struct CustomCase {
    std::string_view name;
    std::string base_path;  // appended to the peer's address
    std::string_view stored_models;
    std::vector<std::string> routes;
    std::string_view expected;
    std::vector<std::string> requests;  // "METHOD target body"
};

TEST(CloudModelsCustom, OllamaProbeListingAndFallbacks) {
    require_keyring();
    const std::string version = answer(200, R"({"version":"0.5.7"})");
    const std::string tags =
        answer(200, R"({"models":[{"name":"llama3:8b"},{"model":"qwen"},{"name":"mine"}]})");
    // The three answers go to the three POSTs in order: mine gets 8192 from its parameters,
    // llama3:8b gets a 500 whose num_ctx must be ignored, and qwen gets 32768 from model_info.
    // Changing the order of the models would therefore change which context each one gets.
    const std::string show = R"({"method":"POST","path":"/api/show","answers":[)" +
                             answer(200, R"({"parameters":"num_ctx 8192"})") + "," +
                             answer(500, R"({"parameters":"num_ctx 1"})") + "," +
                             answer(200, R"({"model_info":{"qwen2.context_length":32768}})") + "]}";
    // Unsorted on purpose: the listed models come out by id, after the stored names, which keep
    // their own order.
    const std::string list = answer(200, R"({"data":[{"id":"z"},{"id":"mine"},{"id":"a"}]})");
    // The probe drops the /v1 part of the address, but the list route is appended to it as
    // written, hence "/v1//models". Where the script has no version route, the probe fails and the
    // listing goes on. A 405 from the list route falls back to the stored names, whereas a 503 is
    // reported as an error.
    const CustomCase cases[] = {
        {"ollama behind /v1/",
         "/v1/",
         R"(["mine"])",
         {get_route("/api/version", version), get_route("/api/tags", tags), show},
         R"([{"id":"mine","name":"mine","context":8192,"server":"ollama"},{"id":"llama3:8b","name":"llama3:8b","server":"ollama"},)"
         R"({"id":"qwen","name":"qwen","context":32768,"server":"ollama"}])",
         {"GET /api/version ", "GET /api/tags ", R"(POST /api/show {"model":"mine"})",
          R"(POST /api/show {"model":"llama3:8b"})", R"(POST /api/show {"model":"qwen"})"}},
        {"a version answer with more members is not Ollama",
         "/v1/",
         R"(["mine"])",
         {get_route("/api/version", answer(200, R"({"version":"1","name":"vllm"})")),
          get_route("/v1//models", list)},
         R"([{"id":"mine","name":"mine"},{"id":"a","name":"a"},{"id":"z","name":"z"}])",
         {"GET /api/version ", "GET /v1//models "}},
        {"tags refused: the list route",
         "/v1",
         "[]",
         {get_route("/api/version", version), get_route("/api/tags", answer(404, "{}")),
          get_route("/v1/models", list)},
         R"([{"id":"a","name":"a"},{"id":"mine","name":"mine"},{"id":"z","name":"z"}])",
         {"GET /api/version ", "GET /api/tags ", "GET /v1/models "}},
        {"no list route: the stored names",
         "/v1",
         R"(["b","a"])",
         {get_route("/v1/models", answer(405, "{}"))},
         R"([{"id":"b","name":"b"},{"id":"a","name":"a"}])",
         {"GET /api/version ", "GET /v1/models "}},
        {"a list route that fails",
         "/v1",
         R"(["b"])",
         {get_route("/v1/models", answer(503, R"({"error":{"message":"overloaded"}})"))},
         "rejected: The provider is having problems; try again shortly (HTTP 503): overloaded",
         {"GET /api/version ", "GET /v1/models "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = R"({"routes":[)";
        for (std::size_t i = 0; i < c.routes.size(); ++i)
            script += (i ? "," : "") + c.routes[i];
        script += "]}";
        // A new peer for each case, so its record holds only that case's requests and the scripted
        // answers start from the first.
        auto peer = testing::Peer::start(script);
        CloudApp t(stored_custom(peer->url(c.base_path), c.stored_models));
        // A rejected command comes back as text beginning with "rejected: ", so the failing case
        // fits the same comparison as the others.
        EXPECT_EQ(t.invoke("cloud_models", R"({"id":"custom-00000001"})"), c.expected);
        // The body is appended even when empty, which is why the expected GET lines end in a
        // space.
        std::vector<std::string> seen;
        for (const auto& r : peer->requests())
            seen.push_back(r.method + " " + r.target + " " + r.body);
        // Compares the whole sequence, so an extra, missing or reordered request fails the case.
        EXPECT_EQ(seen, c.requests);
    }
}

}  // namespace
}  // namespace velmoran::cloud_test
