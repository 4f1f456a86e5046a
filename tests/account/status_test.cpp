// The account commands as the frontend calls them, against the account website fake over TLS: the
// three states, the token that changes during a check, signing out with and without the website, the
// hosted extras, and the one client that every call shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "account/account.h"
#include "keychain/keychain.h"
#include "support/account_site.h"
#include "support/files.h"
#include "lib/test_flavour.h"
#include "support/test_app.h"

namespace velmoran::account {
namespace {

namespace fs = std::filesystem;

// The tests compare whole JSON strings, so key order and spacing here must match exactly what the
// status command returns for the fake's default profile.
constexpr std::string_view kProfile =
    R"({"user":{"id":"u_1","name":"Ada Lovelace","email":"ada@example.test"},"plan":{"id":"pro","name":"Pro","status":"active"}})";

using velmoran::test::read_file;

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    velmoran::test::write_file(path, text);
}

// Each test gets its own app and fake website, joined in SetUp. The device token sits in the
// credential store under the app id, outside both objects, so every test has to start from a known
// entry there.
class AccountCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears a token that an earlier test may have left; without this the signed-out test
        // could find one and send it.
        ASSERT_TRUE(keychain::delete_secret(service(), kDeviceTokenEntry));
        site_ = testing::AccountSite::start();
        // A managed Website takes the place of the built-in origin. It gets the same service name
        // that the helpers below use, so the commands and the tests read and write one and the
        // same token entry.
        app_.app().manage(std::make_shared<Website>(site_->website(service())));
    }

    std::string service() { return app_.app().paths().app_id; }
    fs::path config_file() { return app_.app().paths().data_dir / "config.json"; }
    // Turns a read that gives no value into nullopt, so a test can compare the token and its
    // absence with one expression.
    std::optional<std::string> stored_token() {
        auto token = keychain::read_secret(service(), kDeviceTokenEntry);
        return token ? std::optional<std::string>(*token) : std::nullopt;
    }
    // A device token that the website and the credential store both know.
    void sign_in(std::string_view token = "dt_1") {
        site_->add_token(token);
        // ASSERT_TRUE returns from the enclosing function on failure, which is why this helper
        // must stay void.
        ASSERT_TRUE(keychain::write_secret(service(), kDeviceTokenEntry, token));
    }

    testing::TestApp app_;
    // Null until SetUp starts it. Declared after app_, so it is destroyed before the app.
    std::unique_ptr<testing::AccountSite> site_;
};

TEST_F(AccountCommands, WithoutATokenNothingIsSent) {
    // Planted before any call, to show that reading the settings needs no token and that signing
    // out deletes them.
    write_text(config_file(), R"({"left":"over"})");
    EXPECT_EQ(app_.invoke("account_has_token"), "false");
    EXPECT_EQ(app_.invoke("account_get_status"), R"({"state":"signedOut"})");
    EXPECT_EQ(app_.invoke_error("account_hosted_status"), "Not signed in.");
    // The payload carries the `request` argument, so the refusal comes from the missing token and
    // not from the argument check.
    EXPECT_EQ(app_.invoke_error("account_hosted_image", R"({"request":{}})"), "Not signed in.");
    EXPECT_EQ(app_.invoke("account_config"), R"({"left":"over"})") << "the last account's settings stay";
    // With no token there is nothing left to revoke, so the answer is true although the website is
    // not asked.
    EXPECT_EQ(app_.invoke("account_sign_out"), R"({"remoteRevoked":true})");
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_EQ(app_.invoke("account_config"), "null");
    EXPECT_EQ(app_.invoke("account_sign_out"), R"({"remoteRevoked":true})") << "no settings file is no error";

    ASSERT_TRUE(keychain::write_secret(service(), kDeviceTokenEntry, ""));
    EXPECT_EQ(app_.invoke("account_has_token"), "false") << "an empty entry is no token";
    EXPECT_EQ(app_.invoke("account_get_status"), R"({"state":"signedOut"})");
    // Stands last so that it covers every call above, those with the empty entry included.
    EXPECT_TRUE(site_->requests().empty());
}

TEST_F(AccountCommands, SignedInWithTheProfileAndOneClientForEveryCall) {
    sign_in();
    EXPECT_EQ(app_.invoke("account_has_token"), "true");
    const std::string signed_in = R"({"state":"signedIn","profile":)" + std::string(kProfile) + "}";
    EXPECT_EQ(app_.invoke("account_get_status"), signed_in);
    // The second check asks the website again instead of reusing the first profile; the request
    // count below depends on it.
    EXPECT_EQ(app_.invoke("account_get_status"), signed_in);
    // Passed on unread: the page reads the limits and picture models, the cloud client the models.
    EXPECT_EQ(app_.invoke("account_hosted_status"),
              R"({"imageModels":[{"id":"velmoran-image","name":"Velmoran Image"}],)"
              R"("limits":[{"id":"messages","label":"Messages today","limit":50,"resetsAt":"2026-12-19T00:00:00Z","used":3},)"
              R"({"id":"pictures","label":"Pictures this month","limit":20,"used":0}],)"
              R"("models":[{"id":"velmoran-chat","name":"Velmoran Chat"}]})");

    const auto requests = site_->requests();
    // Two profile checks and one hosted status make three; account_has_token answers from the
    // credential store alone. An ASSERT, because the lines below index up to requests[2].
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Authorization"), "Bearer dt_1") << request.target;
        EXPECT_EQ(request.header("User-Agent"), "Velmoran/0.3.0") << request.target;
        // Comparing with the first request's connection shows reuse: a client made anew for each
        // call would open a new connection and fail here.
        EXPECT_EQ(request.connection, requests[0].connection)
            << request.target << ": every call goes over the one kept-alive connection";
    }
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/account/profile");
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "GET /api/hosted/status");
}

// Anything but a valid profile or a 401 says nothing certain about the token. The command then
// reports `unverified` with a reason and must not delete the token, or a website outage would sign
// people out.
TEST_F(AccountCommands, AnswersThatLeaveTheTokenUnverified) {
    sign_in();
    struct Case {
        std::string_view name;
        std::string_view answer;
        std::string_view error;
    };
    // Each answer is a JSON object whose `body` is itself text, so quotes within a JSON body are
    // escaped once more. The last three come with status 200 and fail on their content instead.
    const Case cases[] = {
        {"500", R"({"status":500,"body":"{\"error\":\"down\"}"})",
         "The account website returned HTTP 500 Internal Server Error."},
        {"403", R"({"status":403})", "The account website returned HTTP 403 Forbidden."},
        {"a code without a phrase", R"({"status":599})",
         "The account website returned HTTP 599 <unknown status code>."},
        {"a redirect is not followed", R"({"status":302,"body":""})",
         "The account website returned HTTP 302 Found."},
        {"not a profile", R"({"status":200,"body":"{\"user\":1}"})",
         "The account website returned an invalid profile."},
        {"a profile without its plan",
         R"({"status":200,"body":"{\"profile\":{\"user\":{\"id\":\"u\",\"name\":\"n\",\"email\":\"e\"}}}"})",
         "The account website returned an invalid profile."},
        {"a body that is not JSON", R"({"status":200,"body":"{\"profile\":","content_type":"text/plain"})",
         "The account website returned an invalid profile."},
    };
    for (const auto& c : cases) {
        // Queues one answer for the one check that follows. For "403" the script is
        // [{"status":403}], and the check must give {"state":"unverified","error":"The account
        // website returned HTTP 403 Forbidden."}.
        site_->script("profile", "[" + std::string(c.answer) + "]");
        // The error text is put into the expected JSON without escaping, so a new case must not
        // contain quotes or backslashes in `error`.
        EXPECT_EQ(app_.invoke("account_get_status"),
                  R"({"state":"unverified","error":")" + std::string(c.error) + R"("})")
            << c.name;
        // Later rounds rely on this too: sign_in ran once before the loop, and without the token
        // the next check would say signedOut.
        EXPECT_EQ(stored_token(), "dt_1") << c.name << ": the token stays";
    }
}

TEST_F(AccountCommands, OnlyA401ForTheSameTokenSignsOut) {
    sign_in();
    site_->script("profile", R"([{"status":401,"body":"{}"}])");
    EXPECT_EQ(app_.invoke("account_get_status"), R"({"state":"signedOut"})");
    // The status check itself removed the entry; no sign-out was called.
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(app_.invoke("account_get_status"), R"({"state":"signedOut"})");
    // Only one answer was scripted and one request arrived, so the second signedOut came from the
    // missing entry and not from another 401.
    EXPECT_EQ(site_->requests().size(), 1u) << "the second check has no token to send";
}

// A 401 speaks about the token that was sent. If the stored token is another one by the time the
// answer arrives, deleting it would undo a newer sign-in, so the command must compare before it
// removes anything and reject instead.
TEST_F(AccountCommands, ATokenThatChangesDuringTheCheckStays) {
    sign_in();
    struct Case {
        std::string_view name;
        std::optional<std::string_view> replacement;  // none: signed out meanwhile
    };
    const Case cases[] = {{"a new sign-in stored another token", "dt_2"},
                          {"signed out meanwhile", std::nullopt}};
    for (const auto& c : cases) {
        // Restores the starting token, since the first round leaves dt_2 behind. It need not be
        // known to the website, as the answer is scripted.
        ASSERT_TRUE(keychain::write_secret(service(), kDeviceTokenEntry, "dt_1"));
        // The case name doubles as the hold's name; wait_held and release below must use the same
        // text.
        site_->script("profile", R"([{"status":401,"body":"{}","hold":")" + std::string(c.name) + R"("}])");
        // Started without waiting for the result: the answer is held back until the test releases
        // it, so a blocking invoke here would not return.
        auto status = app_.start("account_get_status", framework::Payload::json_text("{}"));
        // Once the request is held, dt_1 has been read and sent. Changing the store earlier could
        // let the command pick up dt_2, or find no token at all, and the race would not be tested.
        site_->wait_held(c.name);
        if (c.replacement)
            ASSERT_TRUE(keychain::write_secret(service(), kDeviceTokenEntry, *c.replacement));
        else
            ASSERT_TRUE(keychain::delete_secret(service(), kDeviceTokenEntry));
        // Must follow the change of the store; released earlier, the 401 could meet the unchanged
        // dt_1 and sign out as in the test above.
        site_->release(c.name);
        EXPECT_EQ(testing::describe(status.get()),
                  "rejected: The account changed while it was being checked.")
            << c.name;
        // The entry is as the change left it: dt_2 in the first round, nothing in the second.
        EXPECT_EQ(stored_token(), c.replacement ? std::optional<std::string>(*c.replacement) : std::nullopt)
            << c.name;
    }
}

TEST_F(AccountCommands, SignOutRevokesAndForgets) {
    sign_in();
    write_text(config_file(), R"({"a":1})");
    EXPECT_EQ(app_.invoke("account_sign_out"), R"({"remoteRevoked":true})");
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(site_->tokens().empty()) << "the website no longer accepts it";
    const auto requests = site_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "DELETE /api/account/device-token");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer dt_1");

    struct Case {
        std::string_view name;
        std::string_view answer;
        std::string_view result;
    };
    // A 401 counts as revoked because the website no longer accepts that token anyway. After a 403
    // or 500 it may still be valid there, so the result is false.
    const Case cases[] = {
        {"401: the website forgot it already", R"({"status":401})", R"({"remoteRevoked":true})"},
        {"403", R"({"status":403})", R"({"remoteRevoked":false})"},
        {"500", R"({"status":500})", R"({"remoteRevoked":false})"},
    };
    for (const auto& c : cases) {
        // Needed in every round, because the sign-out before it removed the local entry and
        // without a token no request would use the scripted answer.
        sign_in("dt_again");
        site_->script("revoke", "[" + std::string(c.answer) + "]");
        EXPECT_EQ(app_.invoke("account_sign_out"), c.result) << c.name;
        EXPECT_EQ(stored_token(), std::nullopt) << c.name << ": removed here whatever the website said";
    }
}

// A refused connection is no verdict on the token, so the check keeps it. Signing out still clears
// everything local and only reports that the website was not told.
TEST_F(AccountCommands, WithTheWebsiteGone) {
    sign_in();
    write_text(config_file(), R"({"a":1})");
    site_->stop();
    EXPECT_EQ(
        app_.invoke("account_get_status"),
        R"({"state":"unverified","error":"Couldn't reach the account website: the server refused the connection (is it running?)."})");
    EXPECT_EQ(stored_token(), "dt_1");
    EXPECT_EQ(app_.invoke("account_config"), R"({"a":1})") << "the cache stands in";
    EXPECT_EQ(app_.invoke("account_sign_out"), R"({"remoteRevoked":false})");
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_FALSE(fs::exists(config_file()));
}

// The hosted commands put no schema on requests or answers. A request is parsed and written again,
// which drops blanks and sorts object keys but keeps the values and the order of arrays.
TEST_F(AccountCommands, HostedValuesOfAnyShapePassThrough) {
    sign_in();
    struct Case {
        std::string_view name;
        std::string_view request;
        std::string_view sent;
    };
    const Case cases[] = {
        {"object, keys sorted anew", R"({"size":"1024x1024","prompt":"a lighthouse","n":1})",
         R"({"n":1,"prompt":"a lighthouse","size":"1024x1024"})"},
        {"array", R"([1, "two", {"b":null,"a":true}])", R"([1,"two",{"a":true,"b":null}])"},
        {"string", R"("just words")", R"("just words")"},
    };
    for (const auto& c : cases) {
        // The fake wraps the body it got in `received`, so this covers the way out and the way
        // back. For the array case, [1, "two", {"b":null,"a":true}] returns as
        // {"received":[1,"two",{"a":true,"b":null}]}.
        EXPECT_EQ(app_.invoke("account_hosted_image", R"({"request":)" + std::string(c.request) + "}"),
                  R"({"received":)" + std::string(c.sent) + "}")
            << c.name;
        const auto requests = site_->requests();
        ASSERT_FALSE(requests.empty());
        // Requests pile up over the loop, so the newest one belongs to this case.
        EXPECT_EQ(requests.back().method + " " + requests.back().target, "POST /api/hosted/v1/images");
        EXPECT_EQ(requests.back().body, c.sent) << c.name;
        EXPECT_EQ(requests.back().header("Content-Type"), "application/json") << c.name;
    }
    // Two answers in one script, used in order by the two calls below; a bare number is passed on
    // as well as an array.
    site_->script("hosted-status",
                  R"([{"status":200,"body":"[\"any\",\"shape\"]"},{"status":200,"body":"7"}])");
    EXPECT_EQ(app_.invoke("account_hosted_status"), R"(["any","shape"])");
    EXPECT_EQ(app_.invoke("account_hosted_status"), "7");
}

// The test flavour pins the build's own origin to a fake and trusts the fake's CA: account calls of the
// app reach it as the cloud clients reach theirs, and nothing is sent to the real website.
TEST(AccountTestFlavour, TheBuiltInWebsiteFollowsThePinnedHostsAndTheTestCa) {
    // The pin below is made for kBuiltInHost, so a different built-in origin must stop the test
    // before any account call is made.
    ASSERT_EQ(built_in_origin(), "https://" + std::string(testing::AccountSite::kBuiltInHost));
    auto site = testing::AccountSite::start();
    // Serves only as the source of the fake's port and CA; it is not handed to the app, so its
    // service name plays no part.
    const Website fake = site->website("unused");
    ASSERT_EQ(fake.pins.size(), 1u);
    testing::TestApp::Options options;
    options.setup.provider_network = lib::ProviderNetwork{
        {{std::string(testing::AccountSite::kBuiltInHost), 0, "127.0.0.1", fake.pins[0].connect_port}},
        fake.extra_ca_pem};
    // No Website is managed here, so the commands fall back to the built-in origin.
    testing::TestApp app(std::move(options));
    const std::string service = app.app().paths().app_id;
    site->add_token("dt_pinned");
    ASSERT_TRUE(keychain::write_secret(service, kDeviceTokenEntry, "dt_pinned"));
    EXPECT_EQ(app.invoke("account_get_status"), R"({"state":"signedIn","profile":)" + std::string(kProfile) + "}");
    const auto requests = site->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The pin changes where the connection goes, not the name asked for: the Host header still
    // carries the built-in host and not 127.0.0.1.
    EXPECT_EQ(requests[0].header("Host").value_or(""), testing::AccountSite::kBuiltInHost);
    // This test has no fixture to clear the entry, so it removes its own token.
    EXPECT_TRUE(keychain::delete_secret(service, kDeviceTokenEntry));
}

}  // namespace
}  // namespace velmoran::account
