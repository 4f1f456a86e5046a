// The key in the credential store: made once, shared by later runs, replaced only when asked or when
// the store holds nothing usable, and kept when the store can't be read.
#include <gtest/gtest.h>

#include "json/reader.h"
#include "keychain/keychain.h"
#include "lib/setup.h"
#include "local_api/fixture.h"

namespace velmoran::testing {
namespace {

bool looks_like_a_key(const std::string& key) {
    // 51 is the 3 characters of "vm-" plus 48 hex digits. The search starts at index 3 because the
    // v and the m of the prefix are not hex digits.
    return key.size() == 51 && key.starts_with("vm-") &&
           key.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

int status_with(ApiApp& api, const std::string& key) {
    // No route has this path, so the status tells how the key fared: 404 means it was accepted and
    // the lookup went on, 401 that it was refused.
    return round_trip(api.port, request_text("GET", "/nowhere", api.port, {"x-api-key: " + key})).status;
}

// These run against the real credential store of the test session.
TEST(LocalApiKey, TwoRunsShareTheStoredKey) {
    std::string first;
    {
        // The inner scope ends the first app before the second is made, so the second can get the
        // key from the credential store alone and not from a run still alive.
        TestApp app;
        first = app.invoke("local_api_key", R"({"regenerate":false})");
    }
    TestApp again;
    EXPECT_EQ(again.invoke("local_api_key", R"({"regenerate":false})"), first);
    auto key = json::parse(first);
    ASSERT_TRUE(key && key->is_string());
    EXPECT_TRUE(looks_like_a_key(key->as_string())) << first;
    // Read past the app, straight from the store, to show that the key handed out is the one kept
    // there.
    auto stored = keychain::read_secret(lib::kTestAppIdentifier, "local-api-key");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, key->as_string());
}

TEST(LocalApiKey, AnEmptyStoredValueIsReplaced) {
    // The value exists but is empty, which is another case than a missing entry: the read succeeds
    // and still gives nothing usable.
    ASSERT_TRUE(keychain::write_secret(lib::kTestAppIdentifier, "local-api-key", ""));
    TestApp app;
    auto key = json::parse(app.invoke("local_api_key", R"({"regenerate":false})"));
    ASSERT_TRUE(key && key->is_string());
    EXPECT_TRUE(looks_like_a_key(key->as_string()));
    EXPECT_EQ(keychain::read_secret(lib::kTestAppIdentifier, "local-api-key").value_or(""), key->as_string());
}

TEST(LocalApiKey, ARegeneratedKeyHoldsFromTheNextRequest) {
    ApiApp api;
    api.start(false);
    const std::string old = api.key();
    EXPECT_EQ(status_with(api, old), 404);
    auto renewed = json::parse(api.app().invoke("local_api_key", R"({"regenerate":true})"));
    ASSERT_TRUE(renewed && renewed->is_string());
    EXPECT_NE(renewed->as_string(), old);
    // The API was not restarted in between, so the running server has to take up the new key and
    // drop the old one at once.
    EXPECT_EQ(status_with(api, old), 401);
    EXPECT_EQ(status_with(api, renewed->as_string()), 404);
    EXPECT_EQ(api.key(), renewed->as_string());
}

TEST(LocalApiKey, AStoreThatCantBeReadKeepsItsKey) {
    ApiApp api;
    const std::string stored = api.key();
    // The count of writes is what shows that a failed read doesn't lead to a fresh key being
    // stored over the old one.
    const int writes = api.keys->writes;
    api.keys->read_failure = keychain::KeychainError::other("Cannot unlock the keyring");
    const std::string sentence = "The key couldn't be read from the keychain: Cannot unlock the keyring";
    // The same run fetched the key a moment ago, yet this call fails, so local_api_key goes to the
    // store again.
    EXPECT_EQ(api.app().invoke_error("local_api_key", R"({"regenerate":false})"), sentence);
    EXPECT_EQ(api.keys->writes, writes);
    api.keys->read_failure.reset();
    EXPECT_EQ(api.key(), stored);

    // A start in a run that has no key loaded yet fails the same way and leaves nothing running.
    ApiOptions options;
    // Both apps share one MemoryKeys, so the failure set through `api` also meets `later`, and the
    // count of writes covers them both.
    options.keys = api.keys;
    ApiApp later(options);
    api.keys->read_failure = keychain::KeychainError::other("Cannot unlock the keyring");
    EXPECT_EQ(later.app().invoke_error("local_api_start", R"({"port":0,"cors":false})"), sentence);
    EXPECT_EQ(api.keys->writes, writes);
}

TEST(LocalApiKey, AKeyLoadedOnceServesLaterStartsWithoutTheStore) {
    ApiApp api;
    api.start(false);
    // Taken after the first start, which had to load the key. The second start, with no stop in
    // between, must leave the count where it is.
    const int reads = api.keys->reads;
    api.start(false);
    EXPECT_EQ(api.keys->reads, reads);
}

TEST(LocalApiKey, ArgumentRefusals) {
    ApiApp api;
    EXPECT_EQ(
        api.app().invoke_error("local_api_key", "{}"),
        "invalid args `regenerate` for command `local_api_key`: command local_api_key missing required key "
        "regenerate");
    // No request has the id "x", but the complaint is about the missing `line`, not about the id.
    EXPECT_EQ(
        api.app().invoke_error("local_api_send", R"({"id":"x"})"),
        "invalid args `line` for command `local_api_send`: command local_api_send missing required key line");
    EXPECT_EQ(api.app().invoke_error("local_api_end", "{}"),
              "invalid args `id` for command `local_api_end`: command local_api_end missing required key id");
}

}  // namespace
}  // namespace velmoran::testing
