// cloud_connection_save as the frontend calls it: every refusal before anything is sent or kept, keys
// proved against the provider fake before they are stored, edits that keep or refuse the stored key,
// and no key ever written to the data or log folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cloud/provider_fake.h"
#include "cloud/support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "keychain/keychain.h"
#include "log/file.h"
#include "log/log.h"

namespace velmoran::cloud_test {
namespace {

constexpr std::string_view kOpenAiKey = "sk-openai-good-key";
constexpr std::string_view kAzureKey = "az-key-0123456789";

const std::vector<std::string> kHosts = {"api.openai.com", "work.openai.azure.com", "llm.example.com",
                                         "oauth2.googleapis.com"};

std::string json_string(std::string_view text) {
    return json::to_text(std::string(text));
}

std::string routes() {
    const std::string refusal =
        R"("refusal":{"status":401,"body":"{\"error\":{\"message\":\"Incorrect API key provided.\"}}"})";
    return "[" +
           fmt::format(
               R"({{"host":"api.openai.com","method":"GET","target":"/v1/models","auth":{{"bearer":{}}},{},)"
               R"("answer":{{"body":"{{\"data\":[{{\"id\":\"gpt-4o\"}}]}}"}}}},)",
               json_string(kOpenAiKey), refusal) +
           fmt::format(
               R"({{"host":"work.openai.azure.com","method":"GET","target":"/openai/v1/models","auth":{{"header":"api-key","value":{}}},{},)"
               R"("answer":{{"body":"{{\"data\":[{{\"id\":\"gpt-4o\"}}]}}"}}}},)",
               json_string(kAzureKey), refusal) +
           R"({"host":"llm.example.com","method":"GET","target":"/v1/models","auth":{"none":true},)"
           R"("answer":{"body":"{\"data\":[{\"id\":\"local-model\"}]}"}},)" +
           R"({"host":"oauth2.googleapis.com","method":"POST","target":"/token","token":{"public_key_pem":)" +
           json_string(service_account_key().public_pem) +
           R"(,"client_email":"velmoran@proj-1.iam.gserviceaccount.com","access_token":"ya29.fake-token","expires_in":3599}}])";
}

std::string key_file_text() {
    const std::string b64 = base64::encode(service_account_key().der);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64)
        pem += b64.substr(i, 64) + "\n";
    pem += "-----END PRIVATE KEY-----\n";
    return json::to_text(
        json::Value(json::Object{{"type", "service_account"},
                                 {"project_id", "proj-1"},
                                 {"private_key_id", "kid-1"},
                                 {"private_key", pem},
                                 {"client_email", "velmoran@proj-1.iam.gserviceaccount.com"}}));
}

constexpr std::string_view kStored =
    R"([{"id":"azure-00000001","kind":"azure","name":"Work","settings":{"baseUrl":"https://work.openai.azure.com","models":["prod"]}}])";

class CloudSave : public ::testing::Test {
protected:
    void SetUp() override {
        require_keyring();
        fake_ = ProviderFake::start(routes(), kHosts);
        cloud::CloudOptions options = reaching(*fake_);
        app_ = std::make_unique<CloudApp>(std::string(kStored), std::move(options));
    }

    std::string save(std::string_view connection, std::optional<std::string_view> secret = std::nullopt) {
        return app_->invoke("cloud_connection_save",
                            fmt::format(R"({{"connection":{},"secret":{}}})", connection,
                                        secret ? json_string(*secret) : std::string("null")));
    }
    std::optional<std::string> key(std::string_view entry) {
        auto read = keychain::read_secret_raw(app_->keys().service(), entry);
        if (!read) return std::nullopt;
        return *read;
    }

    std::unique_ptr<ProviderFake> fake_;
    std::unique_ptr<CloudApp> app_;
};

TEST_F(CloudSave, RefusalsComeBeforeAnythingIsSentOrKept) {
    const std::string long_key(2001, 'k');
    std::string many = "[";
    for (int i = 0; i < 51; ++i)
        many += fmt::format("{}\"m{}\"", i ? "," : "", i);
    many += "]";
    struct Case {
        std::string connection;
        std::optional<std::string> secret;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"kind":"hosted"})", "whatever-key",
         "Hosted models come with your account: sign in on the Account page."},
        {R"({"kind":"openai"})", std::nullopt, "Enter the API key."},
        {R"({"kind":"openai"})", " \t\n", "Enter the API key."},
        {R"({"kind":"openai"})", "sk-1234", "That doesn't look like an API key."},
        {R"({"kind":"openai"})", "sk-1234 5678", "That doesn't look like an API key."},
        {R"({"kind":"openai"})", std::string(401, 'k'), "That doesn't look like an API key."},
        {R"({"kind":"custom","settings":{"baseUrl":"https://llm.example.com/v1"}})", long_key,
         "That doesn't look like an API key."},
        {R"({"kind":"custom","settings":{"baseUrl":"llm.example.com"}})", std::nullopt,
         "Enter the server's address, such as https://api.groq.com/openai/v1"},
        {R"({"kind":"custom","settings":{"baseUrl":"http://llm.example.com/v1"}})", std::nullopt,
         "Use an https:// address (plain http is only allowed on this computer or your local network)."},
        {R"({"kind":"custom","settings":{"baseUrl":"http://172.32.0.1/v1"}})", std::nullopt,
         "Use an https:// address (plain http is only allowed on this computer or your local network)."},
        {R"({"kind":"custom","settings":{"baseUrl":"ftp://localhost/v1"}})", std::nullopt,
         "The address must start with https://"},
        {R"({"kind":"custom","settings":{"baseUrl":"https://me:pw@llm.example.com/v1"}})", std::nullopt,
         "Enter only the base address, without a name, password or ?query."},
        {R"({"kind":"custom","settings":{"baseUrl":"https://llm.example.com/v1?"}})", std::nullopt,
         "Enter only the base address, without a name, password or ?query."},
        {R"({"kind":"custom","settings":{"baseUrl":"https://llm.example.com","models":["a b"]}})",
         std::nullopt, "\"a b\" isn't a model name the app can use."},
        {R"({"kind":"custom","settings":{"baseUrl":"https://llm.example.com","models":)" + many + "}}",
         std::nullopt, "That's too many model names (50 at most)."},
        {R"({"kind":"azure","settings":{"baseUrl":"https://openai.azure.com","models":["d"]}})",
         "az-key-0123", "Enter the resource's address, such as https://my-resource.openai.azure.com"},
        {R"({"kind":"azure","settings":{"baseUrl":"https://work.openai.azure.com:8443","models":["d"]}})",
         "az-key-0123", "Enter the resource's address, such as https://my-resource.openai.azure.com"},
        {R"({"kind":"azure","settings":{"baseUrl":"http://work.openai.azure.com","models":["d"]}})",
         "az-key-0123", "Enter the resource's address, such as https://my-resource.openai.azure.com"},
        {R"({"kind":"azure","settings":{"baseUrl":"work.openai.azure.com"}})", "az-key-0123",
         "Add the name of at least one deployment (Azure AI Foundry \xE2\x86\x92 Deployments)."},
        {R"({"kind":"azure","settings":{"baseUrl":"work.openai.azure.com","models":["d"]}})", std::nullopt,
         "Enter the key."},
        {R"({"kind":"bedrock","settings":{"region":"us-east","bedrockAuth":"apiKey"}})", "ABSK-key-123",
         "Choose an AWS region, such as us-east-1."},
        {R"({"kind":"bedrock","settings":{"region":"us-east-1a","bedrockAuth":"apiKey"}})", "ABSK-key-123",
         "Choose an AWS region, such as us-east-1."},
        {R"({"kind":"bedrock","settings":{"region":"us-east-1","bedrockAuth":"accessKey","accessKeyId":"AKIA123"}})",
         "secret-key-123", "That doesn't look like an AWS access key ID (AKIA\xE2\x80\xA6)."},
        {R"({"kind":"bedrock","settings":{"region":"us-east-1","bedrockAuth":"AccessKey"}})",
         "secret-key-123", "Choose how to sign in to AWS."},
        {R"({"kind":"vertex","settings":{"region":"europe-west","projectId":"proj-1"}})", std::nullopt,
         "Choose a Vertex location: global, us, eu, or a region such as europe-west4."},
        {R"({"kind":"vertex","settings":{"region":"us-east5","projectId":"1proj-1"}})", std::nullopt,
         "That doesn't look like a Google Cloud project ID."},
        {R"({"kind":"vertex","settings":{"projectId":"proj-1"}})", std::nullopt,
         "Choose the service account's key file (.json)."},
        {R"({"kind":"vertex","settings":{"projectId":"proj-1"}})", "{not json",
         "That isn't a service account key file (.json)."},
        {R"({"id":"custom-gone","kind":"custom"})", std::nullopt, "That cloud connection no longer exists."},
        {R"({"id":"azure-00000001","kind":"custom","settings":{"baseUrl":"https://llm.example.com"}})",
         std::nullopt, "That connection is of another kind."},
        // The stored key was saved for the old address.
        {R"({"id":"azure-00000001","kind":"azure","settings":{"baseUrl":"other.openai.azure.com","models":["prod"]}})",
         std::nullopt,
         "The address changed, so enter the key again: a key is only sent to the address it was saved for."},
    };
    ASSERT_TRUE(
        keychain::write_secret(app_->keys().service(), "connection:azure-00000001", std::string(kAzureKey)));
    const std::string before = app_->stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        EXPECT_EQ(save(c.connection, c.secret ? std::optional<std::string_view>(*c.secret) : std::nullopt),
                  "rejected: " + std::string(c.expected));
    }
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_EQ(app_->stored(), before);
    EXPECT_EQ(key("provider:openai"), std::nullopt);
    EXPECT_EQ(key("connection:azure-00000001"), std::string(kAzureKey));
}

TEST_F(CloudSave, KeysAreKeptOnlyOnceAListingWithThemWorked) {
    // A built-in kind: its id, name and settings as given are ignored.
    EXPECT_EQ(
        save(R"({"id":"x","kind":"openai","name":"Mine","settings":{"models":["m"]}})", kOpenAiKey),
        R"({"connection":{"id":"openai","kind":"openai","name":"OpenAI","settings":{"baseUrl":"","region":"",)"
        R"("bedrockAuth":"","accessKeyId":"","projectId":"","clientEmail":"","privateKeyId":"","models":[]},)"
        R"("hasKey":true},"models":[{"id":"gpt-4o","name":"gpt-4o"}]})");
    EXPECT_EQ(key("provider:openai"), std::string(kOpenAiKey));
    // A key the provider refuses leaves the one before.
    EXPECT_EQ(
        save(R"({"kind":"openai"})", "sk-refused-key"),
        "rejected: The API key was refused (wrong, expired, or without access) (HTTP 401): Incorrect API "
        "key provided.");
    EXPECT_EQ(key("provider:openai"), std::string(kOpenAiKey));

    // A new connection: id made, name trimmed and cut, address reduced to the resource, models cleaned.
    const std::string name = "  " + std::string(59, 'n') + "\xC3\xA9\xC3\xA9  ";
    const std::string saved = save(
        R"({"kind":"azure","name":)" + json_string(name) +
            R"(,"settings":{"baseUrl":" work.openai.azure.com/openai/v1?x=1 ","region":"r","models":[" prod ","","prod","test"]}})",
        " " + std::string(kAzureKey) + " ");
    const std::regex shape(
        R"re(\{"connection":\{"id":"azure-([0-9a-f]{8})","kind":"azure","name":"n{59}\xC3\xA9","settings":\{"baseUrl":"https://work.openai.azure.com","region":"",.*"models":\["prod","test"\]\},"hasKey":true\},"models":\[\{"id":"prod","name":"prod"\},\{"id":"test","name":"test"\}\]\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(saved, m, shape)) << saved;
    const std::string id = "azure-" + m[1].str();
    EXPECT_EQ(key("connection:" + id), std::string(kAzureKey));
    EXPECT_NE(app_->stored().find(R"("id":")" + id + R"(")"), std::string::npos) << app_->stored();

    // An edit of the name alone lists with the stored key and keeps it.
    EXPECT_NE(
        save(
            R"({"id":")" + id +
            R"(","kind":"azure","name":"Renamed","settings":{"baseUrl":"https://work.openai.azure.com","models":["prod"]}})")
            .find(R"("name":"Renamed")"),
        std::string::npos);
    EXPECT_EQ(key("connection:" + id), std::string(kAzureKey));
    // A bad key for the stored connection: refused, the stored key stays.
    EXPECT_EQ(
        save(
            R"({"id":")" + id +
                R"(","kind":"azure","settings":{"baseUrl":"https://work.openai.azure.com","models":["prod"]}})",
            "az-key-wrong-one"),
        "rejected: The API key was refused (wrong, expired, or without access) (HTTP 401): Incorrect API "
        "key provided.");
    EXPECT_EQ(key("connection:" + id), std::string(kAzureKey));

    // A server of one's own needs no key.
    const std::string local =
        save(R"({"kind":"custom","name":"","settings":{"baseUrl":"https://llm.example.com/v1/"}})");
    EXPECT_NE(local.find(R"("name":"OpenAI-compatible","settings":{"baseUrl":"https://llm.example.com/v1",)"),
              std::string::npos)
        << local;
    EXPECT_NE(local.find(R"("hasKey":false},"models":[{"id":"local-model","name":"local-model"}]})"),
              std::string::npos)
        << local;

    // Vertex: the key file gives the account; the private key is what is stored.
    const std::string vertex =
        save(R"({"kind":"vertex","settings":{"region":" ","projectId":" ","models":["gemini-2.0-flash"]}})",
             key_file_text());
    EXPECT_NE(
        vertex.find(
            R"("settings":{"baseUrl":"","region":"global","bedrockAuth":"","accessKeyId":"","projectId":"proj-1",)"
            R"("clientEmail":"velmoran@proj-1.iam.gserviceaccount.com","privateKeyId":"kid-1","models":["gemini-2.0-flash"]},"hasKey":true})"),
        std::string::npos)
        << vertex;

    for (const auto& r : fake_->requests())
        EXPECT_TRUE(r.verdict == "ok" || r.verdict.starts_with("credential:") || r.target == "/api/version")
            << r.target << ": " << r.verdict;
}

TEST_F(CloudSave, KeysNeverReachTheDataOrLogFolders) {
    const auto& paths = app_->test_app().app().paths();
    // The app's log file, as start-up attaches it, receives every record of the saves.
    auto log_file = log::RotatingFile::open({paths.log_dir});
    ASSERT_TRUE(log_file) << log_file.error().message;
    log::set_sink(
        [file = log_file->get()](log::Level level, std::string_view target, std::string_view message) {
            file->append(log::format_line(std::chrono::system_clock::now(), level, target, message));
        });
    struct Restore {
        ~Restore() { log::set_sink(nullptr); }
    } restore;
    EXPECT_NE(save(R"({"kind":"openai"})", "sk-refused-key").find("rejected: "), std::string::npos);
    ASSERT_NE(save(R"({"kind":"openai"})", kOpenAiKey).find(R"("hasKey":true)"), std::string::npos);
    ASSERT_NE(
        save(R"({"kind":"azure","settings":{"baseUrl":"work.openai.azure.com","models":["d"]}})", kAzureKey)
            .find(R"("hasKey":true)"),
        std::string::npos);
    std::vector<std::filesystem::path> files;
    for (const auto& dir : {paths.data_dir, paths.log_dir}) {
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    const auto db = paths.data_dir / "velmoran.db";
    EXPECT_NE(std::find(files.begin(), files.end(), db), files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), log_file.value()->current_path()), files.end());
    bool saw_list = false;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string all = bytes.str();
        EXPECT_EQ(all.find(kOpenAiKey), std::string::npos) << file;
        EXPECT_EQ(all.find(kAzureKey), std::string::npos) << file;
        EXPECT_EQ(all.find("sk-refused-key"), std::string::npos) << file;
        saw_list = saw_list || all.find("work.openai.azure.com") != std::string::npos;
    }
    // The list itself did reach the store, so the files searched are the ones it is written to.
    EXPECT_TRUE(saw_list);
}

}  // namespace
}  // namespace velmoran::cloud_test
