// A connection's secrets in the real Secret Service of a private session (tests/support/with-keyring.sh
// sets it up for every test of this binary), checked with secret-tool as another program sees them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "connectors/storage.h"
#include "lib/setup.h"
#include "connectors/support.h"

namespace velmoran::connectors_test {
namespace {

using connectors::Tokens;

// The tests below also spell this identifier out in their shell commands, so the first one
// compares it with the literal; otherwise secret-tool would look under another name.
const std::string kService(lib::kTestAppIdentifier);

// Keeps a failed read apart from an absent entry, the distinction the last two tests rest on.
std::string read_back(std::string_view id, std::string_view account) {
    auto tokens = connectors::read_tokens(kService, id, account);
    if (!tokens) return "error: " + tokens.error().message;
    if (!*tokens) return "none";
    return connectors::to_json(**tokens);
}

// The tests store and remove real entries, so they run only when the variable announces the
// private keyring.
class ConnectorSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!::getenv("VELMORAN_TEST_KEYRING"))
            GTEST_SKIP() << "needs the private keyring of with-keyring.sh";
    }
};

// The entry's account attribute is "connector:", the connection's id, a colon and the account. env
// is a std::map, so API_KEY comes out before TOKEN although it was listed second.
TEST_F(ConnectorSecrets, AreOneCompactEntryPerConnectionUnderTheAppIdentifier) {
    Tokens tokens;
    tokens.access = "";
    tokens.env = std::map<std::string, std::string>{{"TOKEN", "s3cret"}, {"API_KEY", "k"}};
    ASSERT_TRUE(connectors::save_tokens(kService, "c-0123456789", "this-computer", tokens));
    EXPECT_EQ(kService, "com.velmoran.app.test");
    const Outcome lookup =
        run("secret-tool lookup service com.velmoran.app.test account connector:c-0123456789:this-computer");
    EXPECT_EQ(lookup.status, 0);
    EXPECT_EQ(lookup.output, R"({"access":"","env":{"API_KEY":"k","TOKEN":"s3cret"}})");
    EXPECT_EQ(read_back("c-0123456789", "this-computer"),
              R"({"access":"","env":{"API_KEY":"k","TOKEN":"s3cret"}})");

    // Saving again replaces the entry; another connection's entry is its own.
    Tokens signed_in;
    signed_in.access = "at";
    signed_in.refresh = "rt";
    signed_in.expires_at = 1'700'003'600;
    // The missing client secret is left out of the JSON rather than written as null. env is not
    // set this time, and its absence on reading shows that saving replaces the whole entry instead
    // of merging.
    signed_in.oauth =
        connectors::Refresh{"https://auth.example/token", "client", std::nullopt, "https://mcp.example/"};
    ASSERT_TRUE(connectors::save_tokens(kService, "c-0123456789", "this-computer", signed_in));
    Tokens other;
    other.access = "other";
    // An account may hold a colon of its own, as host and port do here.
    ASSERT_TRUE(connectors::save_tokens(kService, "c-0a1b2c3d4e", "mcp.example:8443", other));
    EXPECT_EQ(
        read_back("c-0123456789", "this-computer"),
        R"({"access":"at","refresh":"rt","expiresAt":1700003600,)"
        R"("oauth":{"tokenEndpoint":"https://auth.example/token","clientId":"client","resource":"https://mcp.example/"}})");
    EXPECT_EQ(read_back("c-0a1b2c3d4e", "mcp.example:8443"), R"({"access":"other"})");

    ASSERT_TRUE(connectors::remove_tokens(kService, "c-0123456789", "this-computer"));
    EXPECT_EQ(read_back("c-0123456789", "this-computer"), "none");
    // secret-tool exits with a non-zero status when it finds nothing, so the entry is really gone
    // and not merely read as none.
    EXPECT_NE(
        run("secret-tool lookup service com.velmoran.app.test account connector:c-0123456789:this-computer")
            .status,
        0);
    EXPECT_TRUE(connectors::remove_tokens(kService, "c-0123456789", "this-computer")) << "removing nothing";
    EXPECT_EQ(read_back("c-0a1b2c3d4e", "mcp.example:8443"), R"({"access":"other"})");
}

// A damaged entry counts as no sign-in, not as an error, so the connection can simply be made
// again.
TEST_F(ConnectorSecrets, AnEntryThatIsNoTokensReadsAsNone) {
    struct Case {
        std::string_view name, secret;
    };
    const Case cases[] = {
        {"an empty object", "{}"},
        {"no JSON", "token"},
        {"a repeated key", R"({"access":"a","access":"b"})"},
        {"access of another type", R"({"access":1})"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // The secret stands in single quotes, so a new case must not contain one. printf '%s' adds
        // no newline, and each case overwrites the entry of the one before.
        const std::string store =
            "printf '%s' '" + std::string(c.secret) +
            "' | secret-tool store --label=x service com.velmoran.app.test account connector:c-1:odd";
        ASSERT_EQ(run(store).status, 0) << c.name;
        EXPECT_EQ(read_back("c-1", "odd"), "none") << c.name;
    }
    EXPECT_EQ(read_back("c-1", "never-stored"), "none");
}

TEST_F(ConnectorSecrets, AStoreThatDoesNotAnswerIsAnErrorWithItsText) {
    // A process of its own: the connection of this one is made already.
    const Outcome read =
        run("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent " + std::string(VELMORAN_CONNECTORS_HELPER) +
            " com.velmoran.app.test c-1 this-computer");
    // The helper exits with 0 even when the read fails; the failure is in its output.
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(
        read.output,
        "error:Could not read the connector's sign-in from the system keychain: Couldn't access platform "
        "storage: Could not connect: No such file or directory\n");
}

}  // namespace
}  // namespace velmoran::connectors_test
