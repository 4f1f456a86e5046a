// The cloud commands as the frontend calls them: cloud_connections, cloud_connection_delete and
// keychain_notice, with their replies and refusals word for word.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/support.h"
#include "keychain/keychain.h"
#include "support/scoped_env.h"

namespace velmoran::cloud_test {
namespace {

// Runs the cloud commands against a test app and compares whole replies as text, so field order
// and wording matter as much as values. Each test builds its own app, usually from the stored list
// below, writes secrets straight into the keychain under that app's service name, then invokes a
// command. What happened is read back from three places: the in-memory list, the saved JSON and
// the keychain. The last part swaps the session bus address to see what the notice says when no
// keyring can be reached.
constexpr std::string_view kEmptySettings =
    R"({"baseUrl":"","region":"","bedrockAuth":"","accessKeyId":"","projectId":"","clientEmail":"","privateKeyId":"","models":[]})";

// The id doubles as the kind. The settings go in as an argument rather than as part of the format
// string, so their braces need no doubling.
std::string builtin(std::string_view id, std::string_view name, bool has_key) {
    return fmt::format(R"({{"id":"{}","kind":"{}","name":"{}","settings":{},"hasKey":{}}})", id, id, name,
                       kEmptySettings, has_key ? "true" : "false");
}

// The order here is the order the command must list them in. The outer brackets are left to the
// caller, so stored connections can be appended after a comma.
std::string builtins(bool openai_key = false, bool hosted_key = false) {
    return builtin("openai", "OpenAI", openai_key) + "," + builtin("anthropic", "Anthropic", false) + "," +
           builtin("gemini", "Google Gemini", false) + "," + builtin("openrouter", "OpenRouter", false) +
           "," + builtin("hosted", "Hosted models", hosted_key);
}

// The last element has no id: it never shows up as a connection, yet must survive every save. The
// settings are partial and not in sorted order, so any save would change this text, and finding it
// unchanged proves that nothing was written.
constexpr std::string_view kStored =
    R"([{"id":"custom-0a1b2c3d","kind":"custom","name":"Ollama","settings":{"baseUrl":"http://127.0.0.1:11434/v1","models":["llama3"]}},)"
    R"({"id":"bedrock-5e6f7a8b","kind":"bedrock","name":"AWS","settings":{"region":"us-east-1","bedrockAuth":"accessKey","accessKeyId":"AKIDEXAMPLE"}},)"
    R"({"kept":true}])";

class CloudCommands : public ::testing::Test {
protected:
    void SetUp() override { require_keyring(); }
};

TEST_F(CloudCommands, ListsTheBuiltInsThenTheStoredOnesWithTheirKeys) {
    CloudApp t{std::string(kStored)};
    // Both strings stop right after "hasKey": so that each expectation can finish them with false}
    // or true}.
    const std::string custom =
        R"({"id":"custom-0a1b2c3d","kind":"custom","name":"Ollama","settings":{"baseUrl":"http://127.0.0.1:11434/v1","region":"","bedrockAuth":"","accessKeyId":"","projectId":"","clientEmail":"","privateKeyId":"","models":["llama3"]},"hasKey":)";
    const std::string bedrock =
        R"({"id":"bedrock-5e6f7a8b","kind":"bedrock","name":"AWS","settings":{"baseUrl":"","region":"us-east-1","bedrockAuth":"accessKey","accessKeyId":"AKIDEXAMPLE","projectId":"","clientEmail":"","privateKeyId":"","models":[]},"hasKey":)";
    EXPECT_EQ(t.invoke("cloud_connections"),
              "[" + builtins() + "," + custom + "false}," + bedrock + "false}]");

    // Keys written by any tool show on the next call: nothing is cached.
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "provider:openai", "sk-1"));
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "connection:bedrock-5e6f7a8b", "secret"));
    // The hosted entry takes its hasKey from this account secret, not from a "provider:" one,
    // hence the second true below.
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "account:device_token", "device"));
    EXPECT_EQ(t.invoke("cloud_connections"),
              "[" + builtins(true, true) + "," + custom + "false}," + bedrock + "true}]");
    // Arguments are not looked at.
    EXPECT_EQ(t.invoke("cloud_connections", R"({"id":5})").substr(0, 2), "[{");
}

TEST_F(CloudCommands, ReadsTheStoreOncePerConnectionOnEveryCall) {
    // The five built-ins are read too, even with nothing stored: 0, 5 and 25 stored connections
    // give 5, 10 and 30 reads, and twice that after the second call.
    for (int stored : {0, 5, 25}) {
        std::string list = "[";
        // The index is padded to eight hex digits, so 10 becomes custom-0000000a. The comma is
        // skipped for the first element only.
        for (int i = 0; i < stored; ++i)
            list +=
                fmt::format(R"({}{{"id":"custom-{:08x}","kind":"custom","name":"C{}"}})", i ? "," : "", i, i);
        list += "]";
        CloudApp t(list);
        t.invoke("cloud_connections");
        EXPECT_EQ(t.keys().reads, 5 + stored) << stored;
        t.invoke("cloud_connections");
        EXPECT_EQ(t.keys().reads, 2 * (5 + stored)) << stored;
    }
}

TEST_F(CloudCommands, DeletingABuiltInRemovesOnlyItsKey) {
    CloudApp t{std::string(kStored)};
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "provider:openai", "sk-1"));
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "provider:anthropic", "ak-1"));
    EXPECT_EQ(t.invoke("cloud_connection_delete", R"({"id":"openai"})"), "null");
    EXPECT_EQ(keychain::read_secret(t.keys().service(), "provider:openai").error(),
              keychain::KeychainError::no_entry());
    EXPECT_EQ(keychain::read_secret(t.keys().service(), "provider:anthropic"), "ak-1");
    // Only the start of the reply is compared; the extra 1 is for the opening bracket.
    EXPECT_EQ(t.invoke("cloud_connections").substr(0, builtin("openai", "OpenAI", false).size() + 1),
              "[" + builtin("openai", "OpenAI", false));
    // The list was saved as it stands: the kept element stays, keys sorted.
    EXPECT_EQ(t.cloud().list().size(), 2u);
    EXPECT_EQ(t.stored(), cloud::stored_list_json(t.cloud()));
    // A missing entry counts as removed.
    EXPECT_EQ(t.invoke("cloud_connection_delete", R"({"id":"openai"})"), "null");
}

TEST_F(CloudCommands, DeletingHostedChangesNothing) {
    CloudApp t{std::string(kStored)};
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "account:device_token", "device"));
    // The reply is the same null as for a real removal, so the secret has to be read back to tell
    // the two apart.
    EXPECT_EQ(t.invoke("cloud_connection_delete", R"({"id":"hosted"})"), "null");
    EXPECT_EQ(keychain::read_secret(t.keys().service(), "account:device_token"), "device");
    EXPECT_EQ(t.cloud().list().size(), 2u);
}

TEST_F(CloudCommands, DeletingAConnectionOfOnesOwn) {
    CloudApp t{std::string(kStored)};
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "connection:bedrock-5e6f7a8b", "secret"));
    EXPECT_EQ(t.invoke("cloud_connection_delete", R"({"id":"bedrock-5e6f7a8b"})"), "null");
    EXPECT_EQ(keychain::read_secret(t.keys().service(), "connection:bedrock-5e6f7a8b").error(),
              keychain::KeychainError::no_entry());
    // Saving writes out all eight settings fields, empty ones included, in alphabetical order. The
    // element without an id passes through untouched.
    EXPECT_EQ(
        t.stored(),
        R"([{"id":"custom-0a1b2c3d","kind":"custom","name":"Ollama","settings":{"accessKeyId":"","baseUrl":"http://127.0.0.1:11434/v1","bedrockAuth":"","clientEmail":"","models":["llama3"],"privateKeyId":"","projectId":"","region":""}},{"kept":true}])");
    // Unlike a built-in, a stored connection can be deleted only once: its id has left the list,
    // so the second call is refused.
    EXPECT_EQ(t.invoke_error("cloud_connection_delete", R"({"id":"bedrock-5e6f7a8b"})"),
              "That cloud connection no longer exists.");
}

TEST_F(CloudCommands, Refusals) {
    CloudApp t{std::string(kStored)};
    struct Case {
        std::string_view name, payload, expected;
    };
    const Case cases[] = {
        {"unknown id", R"({"id":"custom-ffffffff"})", "That cloud connection no longer exists."},
        {"kind name in capitals", R"({"id":"OpenAI"})", "That cloud connection no longer exists."},
        {"missing id", "{}",
         "invalid args `id` for command `cloud_connection_delete`: command cloud_connection_delete missing "
         "required "
         "key id"},
        {"id of another type", R"({"id":5})",
         "invalid args `id` for command `cloud_connection_delete`: invalid type: integer `5`, expected a "
         "string"},
    };
    // All cases share one app, so a refusal that changed the list would show in the check after
    // the loop.
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error("cloud_connection_delete", c.payload), c.expected) << c.name;
    EXPECT_EQ(t.stored(), kStored) << "nothing was saved";
}

TEST_F(CloudCommands, AKeyThatCannotBeRemovedLeavesEverythingAsItWas) {
    CloudApp t{std::string(kStored)};
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "connection:custom-0a1b2c3d", "k"));
    // Set after the secret is written, so only the removal fails. A connection must not vanish
    // from the list while its key stays behind, since nothing would then lead back to that key.
    t.keys().failing_deletes = "Platform failure: the collection is locked";
    EXPECT_EQ(t.invoke_error("cloud_connection_delete", R"({"id":"custom-0a1b2c3d"})"),
              "Could not remove the key: Platform failure: the collection is locked");
    // Memory and saved text are checked separately, because either could change without the other.
    EXPECT_EQ(t.cloud().list().size(), 2u);
    EXPECT_EQ(t.stored(), kStored);
    EXPECT_EQ(keychain::read_secret(t.keys().service(), "connection:custom-0a1b2c3d"), "k");
}

TEST_F(CloudCommands, TheAppsOwnSetupMakesTheState) {
    // Uses the plain test app, with no stored list handed in, so the state must come from the
    // app's setup and the reply holds just the built-ins, without keys.
    testing::TestApp app;
    EXPECT_NE(app.app().state<cloud::Cloud>(), nullptr);
    const std::string listed = app.invoke("cloud_connections");
    EXPECT_EQ(listed, "[" + builtins() + "]");
}

// A session bus of our own with nothing on it: no Secret Service, and none that it could start.
class EmptyBus {
public:
    EmptyBus() {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / fmt::format("velmoran-bus-{}", ::getpid());
        std::filesystem::create_directories(dir_);
        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // fully on disk before the daemon reads it.
        std::ofstream(dir_ / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>";
        // Address and process id both go to standard output, in that order, one per line. With
        // --fork the launching process exits and the daemon runs on, so pclose does not wait for
        // the daemon to end.
        const std::string command =
            fmt::format("dbus-daemon --config-file={} --fork --print-address=1 --print-pid=1",
                        (dir_ / "bus.conf").string());
        FILE* out = ::popen(command.c_str(), "r");
        char line[512] = {};
        if (out && std::fgets(line, sizeof line, out)) address_ = line;
        if (out && std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        if (out) ::pclose(out);
        // fgets keeps the newline, which would otherwise become part of the address.
        while (!address_.empty() && address_.back() == '\n')
            address_.pop_back();
    }
    ~EmptyBus() {
        // The check matters: kill with -1 would signal every process the user may signal, and with
        // 0 the whole process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

TEST_F(CloudCommands, KeychainNotice) {
    CloudApp t;
    EXPECT_EQ(t.invoke("keychain_notice"), "null") << "the private keyring answers";
    EXPECT_EQ(t.invoke("keychain_notice", R"({"ignored":1})"), "null");

    const std::string notice =
        "\"No system keychain is answering, so API keys can't be saved. Install and start a Secret Service "
        "such "
        "as GNOME Keyring or KeePassXC, then open this page again.\"";
    EmptyBus empty;
    // Stops here if the daemon is missing, since the next check would otherwise run with an empty
    // address instead of a working but empty bus.
    ASSERT_FALSE(empty.address().empty()) << "dbus-daemon did not start";
    {
        velmoran::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", empty.address());
        EXPECT_EQ(t.invoke("keychain_notice"), notice) << "a bus without a Secret Service";
    }
    {
        // Nothing exists at this path, so connecting itself fails, unlike above where the bus
        // answers but has no such service.
        velmoran::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmoran-bus");
        EXPECT_EQ(t.invoke("keychain_notice"), notice) << "no bus at all";
    }
    // The same app answers null again once the address is back, so a notice must not be remembered
    // from an earlier call.
    EXPECT_EQ(t.invoke("keychain_notice"), "null");
}

}  // namespace
}  // namespace velmoran::cloud_test
