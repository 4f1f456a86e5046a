// The web-search settings and token through the commands, on the headless app inside a private keyring.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "keychain/keychain.h"
#include "store/store.h"
#include "support/test_app.h"
#include "web/settings.h"

namespace velmoran::testing {
namespace {

struct Case {
    std::string_view name;
    std::string_view payload;
    // "null" is a successful save. A refused one reads "rejected: " followed by the message.
    std::string_view reply;     // the save's reply
    std::string_view settings;  // web_settings afterwards
};

TEST(WebSettings, SavesWhatParsesAndReportsItWithoutTrailingSlashes) {
    TestApp app;
    const Case cases[] = {
        {"plain", R"({"update":{"searxngUrl":"http://localhost:8888"}})", "null",
         R"({"searxngUrl":"http://localhost:8888","hasToken":false})"},
        {"every trailing slash goes", R"({"update":{"searxngUrl":"  https://127.0.0.1:8080/searx//  "}})",
         "null", R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"no scheme", R"({"update":{"searxngUrl":"localhost:8888"}})",
         "rejected: Use an http:// or https:// address without a user name or password.",
         R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"ftp", R"({"update":{"searxngUrl":"ftp://search.example/"}})",
         "rejected: Use an http:// or https:// address without a user name or password.",
         R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"user name", R"({"update":{"searxngUrl":"http://ann@search.example/"}})",
         "rejected: Use an http:// or https:// address without a user name or password.",
         R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"password", R"({"update":{"searxngUrl":"http://:pw@search.example/"}})",
         "rejected: Use an http:// or https:// address without a user name or password.",
         R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"does not parse", R"({"update":{"searxngUrl":"http://[::1"}})",
         "rejected: That isn't a web address (e.g. http://localhost:8888).",
         R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"null changes nothing", R"({"update":{"searxngUrl":null}})", "null",
         R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"absent changes nothing", R"({"update":{}})", "null",
         R"({"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false})"},
        {"spaces only clear it", R"({"update":{"searxngUrl":"   "}})", "null",
         R"({"searxngUrl":null,"hasToken":false})"},
        {"array form", R"({"update":["http://Search.Example:80/"]})", "null",
         R"({"searxngUrl":"http://search.example","hasToken":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app.invoke("web_settings_set", c.payload), c.reply) << c.name;
        // Read back after refused saves as well, to show that a rejected update doesn't touch the
        // stored address.
        EXPECT_EQ(app.invoke("web_settings"), c.settings) << c.name;
    }
}

TEST(WebSettings, RefusesMalformedUpdates) {
    TestApp app;
    // Each pair is a payload and the full error text. An update may be an array, but an empty one
    // lacks its single element. A null token is an error here, although a null searxngUrl is
    // accepted and changes nothing.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({})",
         "invalid args `update` for command `web_settings_set`: command web_settings_set missing required "
         "key update"},
        {R"({"update":[]})",
         "invalid args `update` for command `web_settings_set`: invalid length 0, expected "
         "struct WebSettingsUpdate with 1 element"},
        {R"({"update":{"searxngUrl":5}})",
         "invalid args `update` for command `web_settings_set`: invalid type: "
         "integer `5`, expected a string"},
        {R"({"token":null})",
         "invalid args `token` for command `web_token_set`: invalid type: null, expected a "
         "string"},
        {R"({})",
         "invalid args `token` for command `web_token_set`: command web_token_set missing required key "
         "token"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [payload, error] = cases[i];
        // The first three rows go to web_settings_set and the rest to web_token_set. The index
        // decides because the payload {} appears for both commands, so a row added to the first
        // group must move the 3 as well.
        const std::string_view command = i < 3 ? "web_settings_set" : "web_token_set";
        EXPECT_EQ(app.invoke_error(command, payload), error) << payload;
    }
}

TEST(WebSettings, KeepsTheServerAcrossARestartAndDropsABadRow) {
    {
        TestApp app;
        ASSERT_EQ(app.invoke("web_settings_set", R"({"update":{"searxngUrl":"http://localhost:8888"}})"),
                  "null");
        // Reads the row straight from the database, past the commands, to see the form that is
        // kept.
        auto stored = app.app().state<store::Db>()->with(
            [](store::Connection& c) { return store::get_setting(c, web::kSearxngKey); });
        // The result has three layers, and each must hold something before ***stored may be read.
        ASSERT_TRUE(stored && *stored && **stored);
        // The row keeps the slash that the parsed address ends in. Trailing slashes are dropped
        // only in what web_settings reports.
        EXPECT_EQ(***stored, "http://localhost:8888/");
    }
    // What start-up makes of a stored row: a value that is no acceptable address is no server, and
    // nothing complains.
    for (const auto& stored_case : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"http://localhost:8888/", "http://localhost:8888/"},
             {"https://Search.Example:443/x", "https://search.example/x"},
             {"localhost:8888", "none"},
             {"http://ann@search.example/", "none"},
             {"not an address at all", "none"},
             {"", "none"},
         }) {
        const std::string_view row = stored_case.first, expected = stored_case.second;
        // A new app for every row, so no row sees a setting left by the one before.
        TestApp app;
        auto& db = *app.app().state<store::Db>();
        // Written directly to the table, since web_settings_set would reject several of these
        // values.
        ASSERT_TRUE(
            db.with([&](store::Connection& c) { return store::put_setting(c, web::kSearxngKey, row); }));
        auto server = web::settings_snapshot(*web::load_settings(db));
        // An absent server is shown as "none", so one comparison serves both outcomes.
        EXPECT_EQ(server ? server->href() : "none", expected) << row;
    }
}

TEST(WebSettings, KeepsTheTokenTrimmedInTheCredentialStoreOnly) {
    TestApp app;
    // The credential store files the token under the app's id, so the test can read the same entry
    // without going through the commands.
    const std::string service = app.app().paths().app_id;
    // The \t is a JSON escape inside a raw string, so the command receives a real tab after the
    // blank. Both ends are trimmed.
    EXPECT_EQ(app.invoke("web_token_set", R"({"token":"  s3cret-token \t"})"), "null");
    auto stored = keychain::read_secret(service, web::kTokenEntry);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "s3cret-token");
    // The reply tells only whether a token exists, not its text.
    EXPECT_EQ(app.invoke("web_settings"), R"({"searxngUrl":null,"hasToken":true})");

    // Blank tokens remove the entry; removing a missing one succeeds too.
    for (std::string_view blank : {R"({"token":""})", R"({"token":"   "})", R"({"token":"\t\n"})"}) {
        // Saves a token first in each round, so the blank one has an entry to remove.
        EXPECT_EQ(app.invoke("web_token_set", R"({"token":"again"})"), "null");
        EXPECT_EQ(app.invoke("web_token_set", blank), "null") << blank;
        // Looks in the store itself: a blank token must delete the entry, not leave one with empty
        // text.
        EXPECT_FALSE(keychain::read_secret(service, web::kTokenEntry)) << blank;
        EXPECT_EQ(app.invoke("web_settings"), R"({"searxngUrl":null,"hasToken":false})") << blank;
    }
    // The loop's last round already removed the entry, so this removal finds none.
    EXPECT_EQ(app.invoke("web_token_set", R"({"token":""})"), "null");

    // An entry that holds the empty text is no token.
    ASSERT_TRUE(keychain::write_secret(service, web::kTokenEntry, ""));
    // The entry was written past the command, which would have removed it for an empty token. It
    // exists, yet hasToken stays false, so the flag depends on the text and not on the entry being
    // there.
    EXPECT_EQ(app.invoke("web_settings"), R"({"searxngUrl":null,"hasToken":false})");
}

}  // namespace
}  // namespace velmoran::testing
