// GitHub by a pasted token (GitHub itself and Enterprise hosts), its repositories, and the disconnect of
// every kind of connection, through the commands against the scripted GitHub and account website.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/github_peer.h"

namespace velmoran::connectors_test {
namespace {

// The id and type are fields that the connection does not keep; they show that a fuller profile is
// accepted.
constexpr std::string_view kOcto = R"({"login":"octo","name":"Octo Cat","id":1,"type":"User"})";
// A null name is no failure: the record is simply built without "accountName".
constexpr std::string_view kMona = R"({"login":"mona","name":null})";

// Leaving the host out differs from sending an empty one, hence the optional. The token goes
// through json_text so that tabs, control characters and non-ASCII bytes reach the command as
// pasted.
std::string connect_payload(std::string_view token, std::optional<std::string_view> host = std::nullopt) {
    std::string out = R"({"token":)" + json_text(token);
    if (host) out += R"(,"host":)" + json_text(*host);
    return out + "}";
}

class TokenConnection : public GitHubPeers {};

TEST_F(TokenConnection, ThePastedTokenIsCleanedBeforeAnyRequest) {
    serve({route("GET", "/user", {answer(200, kOcto)})});
    struct Case {
        std::string pasted;
        std::string stored;  // the token saved, or "" when the command refuses it
    };
    // Outer white space goes first, then each leading "Bearer ", in that spelling only: "bearer
    // ghp_abc123" keeps its prefix and fails on the space inside. What is left must be 1 to 500
    // characters, without white space, control characters or non-ASCII bytes.
    const Case cases[] = {
        {"  ghp_abc123  ", "ghp_abc123"},
        {"Bearer ghp_abc123", "ghp_abc123"},
        {"Bearer Bearer ghp_abc123", "ghp_abc123"},
        {"Bearer  \tghp_abc123\n", "ghp_abc123"},
        {std::string(500, 'a'), std::string(500, 'a')},
        {std::string(501, 'a'), ""},
        {"bearer ghp_abc123", ""},
        {"Bearer ", ""},
        {"  Bearer Bearer  ", ""},
        {"   ", ""},
        {"ghp_abc 123", ""},
        {"ghp_abc\t123", ""},
        {"ghp_abc\x7f", ""},
        {"ghp_\xc3\xa9t\xc3\xa9", ""},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        const std::string reply = t_.invoke("connector_connect_token", connect_payload(c.pasted));
        // An empty expectation stands for a refusal, and the loop goes on without counting a
        // request.
        if (c.stored.empty()) {
            EXPECT_EQ(reply, "rejected: Paste a GitHub personal access token.") << c.pasted;
            continue;
        }
        ++sent;
        EXPECT_EQ(
            reply,
            R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"byToken":true})")
            << c.pasted;
        // A pasted token has no refresh token and no expiry, so the entry holds the access token
        // alone. All accepted cases write the same entry, each over the one before.
        EXPECT_EQ(secret("github", "octo"), R"({"access":")" + c.stored + R"("})") << c.pasted;
        EXPECT_EQ(requests().back().header("Authorization"), "Bearer " + c.stored) << c.pasted;
    }
    // The peer saw one request for each accepted token, five in all, so the nine refused ones
    // never left the app.
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(TokenConnection, EnterpriseHostsGiveTheirLabelOriginAndAccount) {
    // The two paths answer with different users, so the account in the reply also shows which kind
    // of API was asked.
    serve({route("GET", "/user", {answer(200, kOcto)}), route("GET", "/api/v3/user", {answer(200, kMona)})});
    const std::string bad =
        "rejected: Give the Enterprise host, like github.yourcompany.com or yourcompany.ghe.com.";
    struct Case {
        std::string host;
        std::string reply;
        std::string request;  // "host/path" the user request went to; "" for none
    };
    // Blank and github.com, in whatever case or with a path, mean GitHub itself. For other hosts
    // the label is lower-cased and loses scheme, path, query and the default port 443, while 8443
    // stays. Refused are http and ftp, a name without a dot, user info and an empty host.
    const Case cases[] = {
        {"",
         R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"byToken":true})",
         "GET api.github.test/user"},
        {"  \t ",
         R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"byToken":true})",
         "GET api.github.test/user"},
        {"GitHub.com",
         R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"byToken":true})",
         "GET api.github.test/user"},
        {"https://github.com/x",
         R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"byToken":true})",
         "GET api.github.test/user"},
        {"GHE.example.test/some/path?q#f",
         R"({"id":"github","account":"mona@ghe.example.test","connectedAt":1700000000,"byToken":true,"host":"ghe.example.test","login":"mona"})",
         "GET ghe.example.test/api/v3/user"},
        {"https://ghe.example.test:8443",
         R"({"id":"github","account":"mona@ghe.example.test:8443","connectedAt":1700000000,"byToken":true,"host":"ghe.example.test:8443","login":"mona"})",
         "GET ghe.example.test:8443/api/v3/user"},
        {"ghe.example.test:443",
         R"({"id":"github","account":"mona@ghe.example.test","connectedAt":1700000000,"byToken":true,"host":"ghe.example.test","login":"mona"})",
         "GET ghe.example.test/api/v3/user"},
        {"http://ghe.example.test", bad, ""},
        {"ghe", bad, ""},
        {"https://me@ghe.example.test", bad, ""},
        {"https://me:pw@ghe.example.test", bad, ""},
        {"ftp://ghe.example.test", bad, ""},
        {"https://", bad, ""},
    };
    for (const Case& c : cases) {
        // The peer lives through all the cases, so each one compares with the count from just
        // before it.
        const std::size_t before = requests().size();
        EXPECT_EQ(t_.invoke("connector_connect_token", connect_payload("ghp_x", c.host)), c.reply) << c.host;
        const auto all = seen();
        EXPECT_EQ(all.size(), before + (c.request.empty() ? 0 : 1)) << c.host;
        // The size is checked again because the expectation above does not stop the test: back()
        // would otherwise read an empty list or an earlier case's request.
        if (!c.request.empty() && all.size() > before) EXPECT_EQ(all.back(), c.request) << c.host;
    }
    // The account, host and port included, is part of the keychain key, so the same login on two
    // ports has two entries.
    EXPECT_EQ(secret("github", "mona@ghe.example.test:8443"), R"({"access":"ghp_x"})");
}

TEST_F(TokenConnection, TheCloudHostIsAskedAtItsApiOrigin) {
    // An Enterprise Cloud host's API lives on its own "api." host, without "/api/v3".
    serve({route("GET", "/user", {answer(200, kMona)})});
    // The record keeps the host as it was given. The "api." name is used for the request only and
    // shows up in neither label nor account.
    EXPECT_EQ(
        t_.invoke("connector_connect_token", connect_payload("ghp_x", "acme.ghe.com")),
        R"({"id":"github","account":"mona@acme.ghe.com","connectedAt":1700000000,"byToken":true,"host":"acme.ghe.com","login":"mona"})");
    // Comparing the whole list also proves that no other origin was tried first.
    EXPECT_EQ(seen(), std::vector<std::string>{"GET api.acme.ghe.com/user"});
}

// The three calls take the three answers in order: a 401 is blamed on the token, another status is
// named by its number, and a 200 without a login is an unreadable profile.
TEST_F(TokenConnection, RefusalsAndFailuresStoreNothing) {
    serve({route("GET", "/user",
                 {answer(401, R"({"message":"Bad credentials"})"), answer(403), answer(200, "{}")})});
    // A record for "octo" is there from the start, so a failed attempt that changed or removed it
    // would show.
    seed(t_, list_of({kGitHub}));
    EXPECT_EQ(t_.invoke("connector_connect_token", connect_payload("ghp_x")),
              "rejected: GitHub refused this token. Check it, and that it hasn't expired.");
    EXPECT_EQ(t_.invoke("connector_connect_token", connect_payload("ghp_x")),
              "rejected: GitHub didn't accept the new sign-in (HTTP 403).");
    EXPECT_EQ(t_.invoke("connector_connect_token", connect_payload("ghp_x")),
              "rejected: GitHub sent an unreadable profile.");
    EXPECT_EQ(stored(t_), list_of({kGitHub}));
    // seed() writes the record only. A keychain entry here could come from nothing but one of the
    // refused tokens.
    EXPECT_EQ(secret("github", "octo"), "none");
}

TEST_F(TokenConnection, AReconnectionKeepsTheStoredChoicesAndAnswersTheRecordAsBuilt) {
    serve({route("GET", "/user", {answer(200, kOcto)})});
    // The same kind of old record as in the browser sign-in's test: both ways of connecting have
    // to treat earlier choices alike.
    constexpr std::string_view kOld =
        R"({"id":"github","account":"octo","connectedAt":5,"allowRisky":true,"readOnly":true,"offTools":["create_issue"]})";
    seed(t_, list_of({kOld, kCustom}));
    // The reply is the record made from the profile, before the stored choices are merged in, so
    // it shows neither readOnly nor offTools.
    EXPECT_EQ(
        t_.invoke("connector_connect_token", connect_payload("ghp_new")),
        R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"byToken":true})");
    // The stored version has the merge: readOnly and offTools are carried over, allowRisky is not,
    // and the record moves behind the custom connector.
    EXPECT_EQ(
        stored(t_),
        list_of(
            {kCustom,
             R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"readOnly":true,"offTools":["create_issue"],"byToken":true})"}));
    EXPECT_EQ(secret("github", "octo"), R"({"access":"ghp_new"})");
}

TEST_F(TokenConnection, ACachedSessionIsForgotten) {
    serve({route("GET", "/user", {answer(200, kOcto)})});
    // Plants a session under the "id:account" key of the connection about to be replaced. Its
    // client is only a value to find again; no request goes to that address.
    connectors_of(t_).sessions.with([](auto& sessions) {
        sessions.insert_or_assign("github:octo", http_client_for("https://mcp.test/"));
    });
    // A record starts with "{" and a refusal with "rejected:", so the first character is enough to
    // tell success.
    ASSERT_EQ(t_.invoke("connector_connect_token", connect_payload("ghp_new")).rfind("{", 0), 0u);
    // A session kept over the reconnection could go on using the old token, so the entry must be
    // gone.
    EXPECT_TRUE(connectors_of(t_).sessions.with([](auto& sessions) { return sessions.empty(); }));
}

class Repositories : public GitHubPeers {
protected:
    // A GitHub sign-in by token (no renewal) for "octo".
    void connect_octo(
        std::string_view record = R"({"id":"github","account":"octo","connectedAt":1,"byToken":true})") {
        // Both halves are needed: the record in the settings says how the account was connected,
        // the keychain entry holds the token.
        seed(t_, list_of({record}));
        save_secret(t_, "github", "octo", R"({"access":"ghp_1"})");
    }
    std::string names() { return t_.invoke("connector_names", R"({"id":"github","account":"octo"})"); }
};

// Numbers run from 0 without a break across the pages, as repos_page() makes them: 2 gives
// ["octo/repo-0","octo/repo-1"] and 0 gives [].
std::string expected_names(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? ",\"octo/repo-" : "\"octo/repo-") + std::to_string(i) + "\"";
    return out + "]";
}

TEST_F(Repositories, PagesStopBelowAHundredAndAfterThree) {
    struct Case {
        int repos;
        std::size_t requests;
        int names;
    };
    // A page with fewer than 100 entries is the last, and a third page is the last in any case. So
    // 100 needs a second, empty page to learn that it is done, 99 stops after one, and 350 is cut
    // to 300.
    for (const Case c :
         {Case{100, 2, 100}, Case{250, 3, 250}, Case{350, 3, 300}, Case{0, 1, 0}, Case{99, 1, 99}}) {
        std::vector<std::string> routes;
        // Four pages are scripted though three is the limit, so that a fourth request would get
        // proper names and be caught by the counts.
        for (int page = 1; page <= 4; ++page) {
            const int first = (page - 1) * 100;
            // The clamp covers pages past the end: for 250 repositories page 3 starts at 200 and
            // holds 50, and page 4 would come to -50 and becomes 0.
            const int count = std::max(0, std::min(100, c.repos - first));
            routes.push_back(route("GET", repos_path(page), {answer(200, repos_page(first, count))}));
        }
        // A new peer for each case, so its requests are counted from zero.
        serve(routes);
        connect_octo();
        EXPECT_EQ(names(), expected_names(c.names)) << c.repos;
        const auto all = requests();
        ASSERT_EQ(all.size(), c.requests) << c.repos;
        // Pages must be asked for in order from 1, and every request carries the token and
        // GitHub's headers, not just the first.
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].target, repos_path(static_cast<int>(i) + 1));
            EXPECT_EQ(all[i].header("Host"), kApiHost);
            EXPECT_EQ(all[i].header("Authorization"), "Bearer ghp_1");
            EXPECT_EQ(all[i].header("Accept"), "application/vnd.github+json");
            EXPECT_EQ(all[i].header("X-GitHub-Api-Version"), "2022-11-28");
            EXPECT_EQ(all[i].header("User-Agent"), "Velmoran/0.3.0");
        }
    }
}

TEST_F(Repositories, AnEnterpriseConnectionListsFromItsOwnOrigin) {
    serve({route("GET", repos_path(1, "/api/v3"), {answer(200, repos_page(0, 3))})});
    // The host in the record decides the origin; the account is only the name under which the
    // record and the token are found.
    seed(
        t_,
        list_of(
            {R"({"id":"github","account":"mona@ghe.example.test:8443","connectedAt":1,"byToken":true,"host":"ghe.example.test:8443","login":"mona"})"}));
    save_secret(t_, "github", "mona@ghe.example.test:8443", R"({"access":"ghp_e"})");
    EXPECT_EQ(t_.invoke("connector_names", R"({"id":"github","account":"mona@ghe.example.test:8443"})"),
              expected_names(3));
    // A port other than the default stays in the Host header, so the peer sees
    // "ghe.example.test:8443".
    EXPECT_EQ(seen(), std::vector<std::string>{"GET ghe.example.test:8443" + repos_path(1, "/api/v3")});
}

TEST_F(Repositories, ARefusedTokenIsRenewedThroughTheAccountWebsiteOnce) {
    // The first names() takes the 401, the first renewal and the list. The second takes a 401, the
    // second renewal and another 401, where it gives up instead of renewing again.
    serve(
        {route("GET", repos_path(1), {answer(401), answer(200, repos_page(0, 2)), answer(401), answer(401)}),
         route("POST", "/api/account/connectors/github/token",
               {answer(200, R"({"accessToken":"gho_2","refreshToken":"ghr_2","expiresIn":28800})"),
                answer(200, R"({"accessToken":"gho_3","refreshToken":"ghr_3"})")})});
    // The renewal goes through the account website, which wants the device token.
    sign_in_account();
    // Without "byToken" the record counts as a browser sign-in, the kind that is renewed.
    seed(t_, list_of({R"({"id":"github","account":"octo","connectedAt":1})"}));
    // The expiry lies 28800 seconds ahead of the manual clock, so it is the 401 and not the time
    // that sets off the renewal.
    save_secret(t_, "github", "octo", R"({"access":"gho_1","refresh":"ghr_1","expiresAt":1700028800})");
    EXPECT_EQ(names(), expected_names(2));
    auto all = requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].header("Authorization"), "Bearer gho_1");
    EXPECT_EQ(all[1].target, "/api/account/connectors/github/token");
    EXPECT_EQ(all[1].body, R"({"grant":"refresh","refreshToken":"ghr_1"})");
    EXPECT_EQ(all[2].header("Authorization"), "Bearer gho_2");
    // Both tokens are replaced, as the next renewal has to send the new refresh token.
    EXPECT_EQ(secret("github", "octo"), R"({"access":"gho_2","refresh":"ghr_2","expiresAt":1700028800})");

    // Refused again after the renewal: the user is sent to reconnect.
    EXPECT_EQ(names(), "rejected: GitHub needs to be connected again (Settings → Connectors).");
}

TEST_F(Repositories, UnreadableListsAndFailuresOnALaterPage) {
    struct Case {
        std::vector<std::string> pages;  // answers of pages 1, 2, ...
        std::string reply;
    };
    // One bad entry spoils the whole list, and a failure on page 2 or 3 throws away the pages
    // already read: a partial list is never given as if it were complete. A second JSON value
    // after the first and a repeated key count as unreadable, while unknown fields are ignored.
    const Case cases[] = {
        {{answer(200, R"([{"full_name":"octo/a"},{"name":"b"}])")},
         "rejected: GitHub sent an unreadable list."},
        {{answer(200, R"([{"full_name":7}])")}, "rejected: GitHub sent an unreadable list."},
        {{answer(200, R"({"full_name":"octo/a"})")}, "rejected: GitHub sent an unreadable list."},
        {{answer(200, "[]  [] ")}, "rejected: GitHub sent an unreadable list."},
        {{answer(200, "")}, "rejected: GitHub sent an unreadable list."},
        {{answer(200, R"([{"full_name":"octo/a","full_name":"octo/b"}])")},
         "rejected: GitHub sent an unreadable list."},
        {{answer(200, repos_page(0, 100)), answer(500, "oops")},
         "rejected: GitHub didn't list the repositories (HTTP 500)."},
        {{answer(200, repos_page(0, 100)), answer(200, repos_page(100, 100)), answer(200, "[1]")},
         "rejected: GitHub sent an unreadable list."},
        {{answer(404, R"({"message":"Not Found"})")},
         "rejected: GitHub didn't list the repositories (HTTP 404)."},
        {{answer(200, R"([{"full_name":"octo/a","owner":{"login":"octo"},"topics":[]}])")}, R"(["octo/a"])"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> routes;
        // Each answer gets the route of its own page number, so the index i serves page i + 1.
        for (std::size_t i = 0; i < c.pages.size(); ++i)
            routes.push_back(route("GET", repos_path(static_cast<int>(i) + 1), {c.pages[i]}));
        serve(routes);
        connect_octo();
        // The label is cut to 80 characters because some first pages hold a hundred repositories.
        EXPECT_EQ(names(), c.reply) << c.pages.front().substr(0, 80);
    }
}

TEST_F(Repositories, OtherConnectorsAndUnreachableGitHub) {
    // The peer has no routes but still records what arrives, which is how the check for no
    // requests below can work.
    serve({});
    connect_octo();
    EXPECT_EQ(t_.invoke("connector_names", R"({"id":"c-0a1b2c3d4e","account":"mcp.example.com:8443"})"),
              "[]");
    EXPECT_TRUE(requests().empty());
    // No stored sign-in at all: the token step sends the user to connect.
    EXPECT_EQ(t_.invoke("connector_names", R"({"id":"github","account":"nobody"})"),
              "rejected: GitHub needs to be connected again (Settings → Connectors).");
    // The website's pins still lead to the old port, so the next request fails to connect instead
    // of looking for the real host.
    peer_.reset();  // nothing listens any more
    // Only the start of the message is compared; what follows it is left open.
    EXPECT_EQ(names().rfind("rejected: Couldn't reach GitHub", 0), 0u) << names();
}

class Disconnect : public GitHubPeers {
protected:
    std::string disconnect(std::string_view id, std::string_view account) {
        return t_.invoke("connector_disconnect",
                         R"({"id":)" + json_text(id) + R"(,"account":)" + json_text(account) + "}");
    }
    // Renewals and revokes share this path, so the tests also check the "grant" in the body.
    std::vector<testing::RecordedRequest> revokes() {
        std::vector<testing::RecordedRequest> out;
        for (auto& r : requests())
            if (r.target == "/api/account/connectors/github/token") out.push_back(r);
        return out;
    }
};

TEST_F(Disconnect, ABrowserSignInIsRevokedAndLeavesNothingBehind) {
    // The website answers 500 to the revoke: telling it is an attempt, and the local clean-up must
    // go ahead whatever comes back.
    serve({route("POST", "/api/account/connectors/github/token", {answer(500, "down")})});
    sign_in_account();
    // The same record stands in the list twice, and both copies have to go.
    seed(t_, list_of({kGitHub, kCustom, kGitHub}));
    save_secret(t_, "github", "octo", R"({"access":"gho_1","refresh":"ghr_1"})");
    // Sessions and tool lists are two separate caches under the same "id:account" key; a
    // disconnect must clear both.
    connectors_of(t_).sessions.with([](auto& sessions) {
        sessions.insert_or_assign("github:octo", http_client_for("https://mcp.test/"));
    });
    connectors_of(t_).tool_lists.with(
        [](auto& lists) { lists.insert_or_assign("github:octo", std::vector<mcp::McpTool>{}); });

    EXPECT_EQ(disconnect("github", "octo"), "null");  // the refused revoke does not stop it
    const auto sent = revokes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The revoke names the access token, although a refresh token is stored as well.
    EXPECT_EQ(sent[0].body, R"({"accessToken":"gho_1","grant":"revoke"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer device-1");
    EXPECT_EQ(stored(t_), list_of({kCustom}));
    EXPECT_EQ(secret("github", "octo"), "none");
    EXPECT_TRUE(connectors_of(t_).sessions.with([](auto& s) { return s.empty(); }));
    EXPECT_TRUE(connectors_of(t_).tool_lists.with([](auto& l) { return l.empty(); }));
}

TEST_F(Disconnect, NoRevokeForPastedTokensOtherConnectorsOrASignedOutAccount) {
    serve({route("POST", "/api/account/connectors/github/token", {answer(204)})});
    constexpr std::string_view kPasted = R"({"id":"github","account":"mona","connectedAt":1,"byToken":true})";
    // Four kinds side by side: a pasted token, a remote custom connector, a local one whose secret
    // is its environment, and a browser sign-in.
    seed(t_, list_of({kPasted, kCustom, kLocal, kGitHub}));
    save_secret(t_, "github", "mona", R"({"access":"ghp_1"})");
    save_secret(t_, "c-0a1b2c3d4e", "mcp.example.com:8443", R"({"access":"docs-1"})");
    save_secret(t_, "c-0123456789", "this-computer", R"({"access":"","env":{"API_KEY":"k-1"}})");
    save_secret(t_, "github", "octo", R"({"access":"gho_1"})");
    // Signed in on purpose: the first three disconnects could be revoked as far as the account
    // goes, so it is the kind of connection that prevents it.
    sign_in_account();
    EXPECT_EQ(disconnect("github", "mona"), "null");
    EXPECT_EQ(disconnect("c-0a1b2c3d4e", "mcp.example.com:8443"), "null");
    EXPECT_EQ(disconnect("c-0123456789", "this-computer"), "null");
    EXPECT_TRUE(revokes().empty());
    // Signed out of the account: a browser sign-in goes without a revoke, as nothing could authorise it.
    ASSERT_TRUE(account::remove_device_token(site_));
    EXPECT_EQ(disconnect("github", "octo"), "null");
    // Stronger than revokes(): over all four disconnects the peer was not contacted at all.
    EXPECT_TRUE(requests().empty());
    // Removing the last record leaves an empty list in the store, not a missing one.
    EXPECT_EQ(stored(t_), "[]");
    // A missing revoke must not mean a kept secret, so each of the four entries is looked up
    // again.
    for (const auto& [id, account] :
         std::vector<std::pair<std::string, std::string>>{{"github", "mona"},
                                                          {"c-0a1b2c3d4e", "mcp.example.com:8443"},
                                                          {"c-0123456789", "this-computer"},
                                                          {"github", "octo"}})
        EXPECT_EQ(secret(id, account), "none") << id;
}

TEST_F(Disconnect, AConnectionWithoutARecordStillLosesItsKeychainEntry) {
    serve({route("POST", "/api/account/connectors/github/token", {answer(204)})});
    sign_in_account();
    seed(t_, list_of({kCustom}));
    // Keychain entries without a record: one under GitHub's id, and one under an id that no record
    // knows.
    save_secret(t_, "github", "ghost", R"({"access":"gho_9"})");
    save_secret(t_, "c-9", "gone", R"({"access":"x"})");
    EXPECT_EQ(disconnect("github", "ghost"), "null");
    EXPECT_EQ(disconnect("c-9", "gone"), "null");
    // With neither record nor entry the command still succeeds, so a disconnect can be repeated.
    EXPECT_EQ(disconnect("c-9", "never-there"), "null");
    // Without a record the GitHub sign-in counts as a browser one, which is revoked.
    const auto sent = revokes();
    // One revoke for three disconnects: the entry under "c-9" had a token too, but only GitHub's
    // are revoked.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"accessToken":"gho_9","grant":"revoke"})");
    EXPECT_EQ(secret("github", "ghost"), "none");
    EXPECT_EQ(secret("c-9", "gone"), "none");
    // The record that belongs to none of the three disconnects stays as it was.
    EXPECT_EQ(stored(t_), list_of({kCustom}));
}

}  // namespace
}  // namespace velmoran::connectors_test
