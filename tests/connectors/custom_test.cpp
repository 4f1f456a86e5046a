// Custom connectors, probe first and add second, through the commands: "ready" with and without a
// token (against the scripted MCP peer), what a protected server needs (against the scripted HTTP
// peer's challenge and documents), and every rule of the add: the exact address, replacing, the
// credential entry and the cached tools; and a server reached under its name through a pinned network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account/account.h"
#include "connectors/servers.h"
#include "connectors/storage.h"
#include "connectors/support.h"
#include "support/mcp_everything.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace velmoran::connectors_test {
namespace {

// The tool list of HttpPeer exactly as the commands print it. The probe's answer and the cached
// list are both compared with this text, so the two must agree to the byte.
constexpr std::string_view kEchoTools =
    R"([{"name":"echo","description":"","inputSchema":{"type":"object"}}])";

class Custom : public ::testing::Test {
protected:
    void SetUp() override {
        if (!::getenv("VELMORAN_TEST_KEYRING"))
            GTEST_SKIP() << "needs the private keyring of with-keyring.sh";
        clear_proxies();
    }

    // The token is passed as raw JSON, so that a test can send null as well as a string; a string
    // therefore needs its own quotes, as in "other" with the quotes included.
    std::string probe(std::string_view url, std::string_view token_json = "null") {
        return t_.invoke("connector_probe",
                         R"({"url":)" + json_text(url) + R"(,"token":)" + std::string(token_json) + "}");
    }
    // The id to replace is raw JSON too: null adds a new connector, a quoted id replaces that one.
    // An add works from the last ready probe of the same address, so probe() has to come first.
    std::string add(std::string_view name, std::string_view url, std::string_view replace_json = "null") {
        return t_.invoke("connector_add_custom", R"({"name":)" + json_text(name) + R"(,"url":)" +
                                                     json_text(url) + R"(,"replace":)" +
                                                     std::string(replace_json) + "}");
    }
    std::string secret(std::string_view id, std::string_view account) {
        auto tokens = connectors::read_tokens(t_.app().paths().app_id, id, account);
        // A failed read, an absent entry and a stored one give three different texts, so "none"
        // can't hide an error.
        if (!tokens) return "error: " + tokens.error().message;
        return *tokens ? connectors::to_json(**tokens) : "none";
    }
    // Gives "" when the text isn't JSON, lacks the key or holds something other than a string
    // there. A "rejected: ..." answer thus yields an empty id, which the tests catch before they
    // go on.
    static std::string field(const std::string& record, const char* key) {
        auto value = json::parse(record);
        return value && value->get(key) && value->get(key)->is_string() ? value->get(key)->as_string() : "";
    }
    std::string ready(const std::string& url) const {
        return R"({"url":")" + url + R"(","needs":"ready","tools":)" + std::string(kEchoTools) + "}";
    }

    testing::TempDir dir_;
    TestApp t_;
};

// Goes through the life of one probe result: kept through a failed probe and refused adds, used by
// one successful add, and gone afterwards.
TEST_F(Custom, ProbeReadyThenAddTheSameAddressOnly) {
    HttpPeer peer(dir_.path(), {});
    const std::string url = peer.address();
    const std::string label = url.substr(7, url.find("/mcp") - 7);
    // The fragment goes; the slot keeps the normalised address.
    EXPECT_EQ(probe(url + "#top"), ready(url));
    // The count after the probe; the add and the cached tool list must not raise it.
    const std::size_t messages = peer.log().size();

    // A failed probe of another address leaves this one's result in the slot.
    EXPECT_EQ(probe("http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/mcp"),
              "rejected: Couldn't reach the server: the server refused the connection (is it running?).");

    struct Refusal {
        std::string name, url, want;
    };
    // The address is compared as text: a trailing slash or an upper-case scheme is enough to fail,
    // even where it would lead to the same server. The last row has the right address and fails on
    // its blank name. None of the three uses up the result, since the add below still succeeds.
    const std::vector<Refusal> refusals = {
        {"Docs", url + "/", "rejected: Check the address again first."},
        {"Docs", "HTTP" + url.substr(4), "rejected: Check the address again first."},
        {"   ", url, "rejected: Give the connector a name of up to 40 characters."},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(add(r.name, r.url), r.want) << r.url;

    // An entry left from earlier under the new id can't be known; a tokenless add of a replaced
    // connector deletes its entry (below). Here: the record as built, the list, the cached tools.
    const std::string record = add("  Docs ", url);
    const std::string id = field(record, "id");
    // "c-" and ten more characters, the same shape as the ids written out in the replacing test.
    ASSERT_EQ(id.size(), 12u) << record;
    EXPECT_TRUE(record.starts_with(R"({"id":")" + id + R"(","account":")" + label + R"(","connectedAt":)"))
        << record;
    // The value of connectedAt can't be known beforehand, so the record is checked in two pieces
    // around it. The name has lost the blanks it was given with.
    EXPECT_EQ(record.substr(record.find(R"(,"name")")), R"(,"name":"Docs","url":")" + url + R"("})");
    EXPECT_EQ(stored(t_), "[" + record + "]");
    // Adding without a token must not write a credential entry.
    EXPECT_EQ(secret(id, label), "none");
    EXPECT_EQ(t_.invoke("connector_tools",
                        R"({"id":")" + id + R"(","account":")" + label + R"(","refresh":false})"),
              kEchoTools);
    // The same number as right after the probe, so the add itself didn't contact the server
    // either.
    EXPECT_EQ(peer.log().size(), messages) << "the cached list needs no new session";

    // The slot was emptied by the add.
    EXPECT_EQ(add("Docs", url), "rejected: Check the address again first.");
}

// The peer accepts tok-1 alone, so a ready answer proves what was really sent after the cleaning.
TEST_F(Custom, ATokenIsCleanedSentAndStored) {
    HttpPeer peer(dir_.path(), {"--bearer", "tok-1"});
    const std::string url = peer.address();
    const std::string label = url.substr(7, url.find("/mcp") - 7);

    // Blanks at both ends and both "Bearer " prefixes go, which leaves "tok-1". People paste whole
    // header values, and a prefix left in would be sent twice.
    EXPECT_EQ(probe(url, R"("  Bearer Bearer tok-1 ")"), ready(url));
    const auto log = peer.log();
    ASSERT_FALSE(log.empty());

    // A refused token: its own sentence, and no discovery (the peer sees one more initialize only).
    const std::size_t before = peer.log().size();
    EXPECT_EQ(probe(url, R"("other")"), "rejected: The server refused this token. Check it and try again.");
    // The refused probe ends with its first message. Had it gone on to a session or tried again,
    // the peer would have logged more.
    EXPECT_EQ(peer.log().size(), before + 1);
    // Blanks, or "Bearer " alone, are no token: the refusal leads to discovery, which finds nothing here.
    EXPECT_EQ(probe(url, R"("Bearer ")"), R"({"url":")" + url + R"(","needs":"token","tools":[]})");
    EXPECT_EQ(probe(url, R"("   ")"), R"({"url":")" + url + R"(","needs":"token","tools":[]})");

    // The earlier "ready" result is still the slot's, with the cleaned token.
    const std::string record = add("Peer", url);
    // The probe with the token "other" failed in between, yet tok-1 is stored: failed probes
    // change neither the address nor the token that was kept. A pasted token has no renewal
    // details, so the entry consists of the access token alone.
    EXPECT_EQ(secret(field(record, "id"), label), R"({"access":"tok-1"})");
    std::ifstream raw(peer.log_path());
    std::string first;
    // The first logged line belongs to the first probe. The header is searched for in the log's
    // own spelling, with a blank after the comma.
    std::getline(raw, first);
    EXPECT_NE(first.find(R"(["Authorization", "Bearer tok-1"])"), std::string::npos) << first;
}

TEST_F(Custom, ReplacingKeepsTheChoicesAndDeletesAnOldEntry) {
    HttpPeer peer(dir_.path(), {});
    const std::string url = peer.address();
    const std::string label = url.substr(7, url.find("/mcp") - 7);
    // The connector to be replaced has the address that is probed below, and choices of the user,
    // readOnly and offTools, that must survive.
    const std::string old = R"({"id":"c-00000000aa","account":")" + label +
                            R"(","connectedAt":5,"name":"Old","url":")" + url +
                            R"(","readOnly":true,"offTools":["echo"]})";
    seed(t_, list_of({kCustom, old}));
    // A token from an earlier connection. The new add has none, so this entry has to disappear, or
    // it would remain under the same id and account.
    save_secret(t_, "c-00000000aa", label, R"({"access":"stale"})");
    // This one result serves the three adds below; the two that are refused leave it in place.
    ASSERT_EQ(probe(url), ready(url));

    EXPECT_EQ(add("New", url, R"("c-ffffffffff")"), "rejected: That connector isn't connected any more.");
    // This id is in the list but belongs to a connector with another address, hence a different
    // refusal from the unknown id above.
    EXPECT_EQ(
        add("New", url, R"("c-0a1b2c3d4e")"),
        "rejected: Reconnecting signs in to the same address. For another address, add a new connector.");
    EXPECT_EQ(secret("c-00000000aa", label), R"({"access":"stale"})") << "a failed add writes nothing";

    const std::string record = add("New", url, R"("c-00000000aa")");
    // The answer is the record as newly built, without the user's choices. They are carried over
    // into the stored list, which is checked below, so the two texts differ on purpose.
    EXPECT_EQ(record.find("readOnly"), std::string::npos) << record;
    // The id stays, so whatever refers to the connector by its id goes on working after the
    // replacement.
    EXPECT_EQ(field(record, "id"), "c-00000000aa");
    // The stale token is gone because the probe behind this add carried none.
    EXPECT_EQ(secret("c-00000000aa", label), "none");
    const std::string kept = stored(t_);
    EXPECT_NE(kept.find(R"("name":"New","url":")" + url + R"(","readOnly":true,"offTools":["echo"]})"),
              std::string::npos)
        << kept;
    // The other connector in the list must come through the replacement unchanged.
    EXPECT_NE(kept.find(std::string(kCustom)), std::string::npos);
}

// Runs probe, add and call against an MCP server that isn't scripted by these tests, so the
// session isn't checked merely against the project's own fake.
TEST_F(Custom, TheReferenceServerOverHttp) {
    auto everything = testing::find_everything();
    if (!everything) GTEST_SKIP() << "the reference MCP server is not installed (scripts/install-test-peers)";
    auto server = testing::EverythingHttp::start(*everything);
    ASSERT_TRUE(server);
    const std::string answer = probe(server->address());
    EXPECT_TRUE(
        answer.starts_with(R"({"url":")" + server->address() + R"(","needs":"ready","tools":[{"name":")"))
        << answer;
    const std::string record = add("Everything", server->address());
    const std::string id = field(record, "id");
    ASSERT_FALSE(id.empty()) << record;
    // Taken from the record and not cut out of the address, because the call has to name the
    // account just as it was stored.
    const std::string label = field(record, "account");
    EXPECT_EQ(t_.invoke("connector_call", R"({"requestId":"e1","id":")" + id + R"(","account":")" + label +
                                              R"(","name":"echo","arguments":{"message":"hi"}})"),
              R"({"text":"Echo: hi","isError":false})");
}

// A network of the test flavour leads a server's name to a local fake: the probe, the session of the
// added connection and its call go there under the name, checked against the fake's certificate.
TEST_F(Custom, ThePinnedNetworkReachesTheServerUnderItsName) {
    // Names under .test are reserved and don't resolve in public DNS, so an answer can come only
    // through the pinned network.
    const std::string host = "mcp.pinned.test";
    const auto& certificates = testing::test_certificates({host});
    const std::filesystem::path log = dir_.path() / "pinned.jsonl";
    auto peer = testing::PeerProcess::start(
        {"/usr/bin/python3", std::string(VELMORAN_TEST_PEERS) + "/mcp_http_peer.py", log.string(),
         "--tls-cert", certificates.cert.string(), "--tls-key", certificates.key.string()},
        dir_.path() / "pinned.err");
    ASSERT_TRUE(peer->first_line().starts_with("port ")) << peer->first_line();
    const auto port = static_cast<std::uint16_t>(std::stoi(peer->first_line().substr(5)));
    // Has to come before the probe, which already needs both the route to the local port and the
    // authority that signed the certificate.
    connectors_of(t_).use_network({{{host, 0, "127.0.0.1", port}}, certificates.ca_pem});

    const std::string url = "https://" + host + "/mcp";
    EXPECT_EQ(
        probe(url),
        R"({"url":")" + url +
            R"(","needs":"ready","tools":[{"name":"t1","description":"","inputSchema":{"type":"object"}}]})");
    // The connector is used under the address that was probed, so its later session has to find
    // the same pinned route again.
    const std::string record = add("Pinned", url);
    const std::string id = field(record, "id");
    ASSERT_FALSE(id.empty()) << record;
    EXPECT_EQ(t_.invoke("connector_call", R"({"requestId":"p1","id":")" + id + R"(","account":")" +
                                              field(record, "account") + R"(","name":"t1","arguments":{}})"),
              R"({"text":"called t1","isError":false})");
    std::ifstream lines(log);
    std::string line;
    std::vector<std::string> hosts;
    while (std::getline(lines, line)) {
        auto entry = json::parse(line);
        ASSERT_TRUE(entry) << line;
        // Headers are logged as pairs of name and value. The expected value has no port, because
        // the address uses the default one for https; the fake's real port must not show up in it.
        for (const auto& pair : entry->get("headers")->as_array())
            if (pair.as_array()[0].as_string() == "Host") hosts.push_back(pair.as_array()[1].as_string());
    }
    // The probe's initialize, initialized and list; the connection's initialize, initialized and call.
    EXPECT_EQ(hosts, std::vector<std::string>(6, host));
}

// What a protected server needs, from its challenge and documents.
class CustomNeeds : public Custom {
protected:
    // The first call hands the object to the app. Later calls overwrite its contents in place, so
    // the app sees the new origin through the pointer it got and manage() runs once.
    void use_account_origin(std::string origin) {
        auto site = std::make_shared<account::Website>();
        site->origin = std::move(origin);
        site->service = t_.app().paths().app_id;
        if (!site_)
            t_.app().manage(site);
        else
            *site_ = *site;
        if (!site_) site_ = site;
    }
    // Shared with the app after the first call; empty until then, which is how
    // use_account_origin() tells the first call from the later ones.
    std::shared_ptr<account::Website> site_;
};

TEST_F(CustomNeeds, FromTheDocumentsTheServerPublishes) {
    struct Case {
        std::string name;
        std::string account_origin;
        std::string metadata;  // the authorization server's document, or empty for none
        std::string needs;
    };
    // The endpoints lie on a host that the peer doesn't serve. A probe judges what the document
    // offers and signs in nowhere.
    const std::string endpoints =
        R"("authorization_endpoint":"https://as.test/authorize","token_endpoint":"https://as.test/token")";
    // The second and third rows publish the same document and differ in the account origin alone:
    // https gives "signIn", http gives "clientId", because the app's own metadata document counts
    // just with an https origin. Without documents there is nothing to sign in to, and "token" is
    // left.
    const std::vector<Case> cases = {
        {"registration", "https://accounts.velmoran.test",
         "{" + endpoints + R"(,"registration_endpoint":"https://as.test/reg"})", "signIn"},
        {"client metadata documents, an https account origin", "https://accounts.velmoran.test",
         "{" + endpoints + R"(,"client_id_metadata_document_supported":true})", "signIn"},
        {"client metadata documents, an http account origin", "http://127.0.0.1:9",
         "{" + endpoints + R"(,"client_id_metadata_document_supported":true})", "clientId"},
        {"neither", "https://accounts.velmoran.test", "{" + endpoints + "}", "clientId"},
        {"no documents", "https://accounts.velmoran.test", "", "token"},
    };
    for (const auto& c : cases) {
        use_account_origin(c.account_origin);
        // A bare 401 without a challenge header, so what the server needs has to be learned from
        // the well-known address.
        std::string routes = R"({"method":"POST","path":"/mcp","answers":[{"status":401}]})";
        // The document goes in as a string body, so it is escaped once more. Without one, the
        // route is left out entirely.
        if (!c.metadata.empty())
            routes +=
                R"(,{"method":"GET","path":"/.well-known/oauth-authorization-server","answers":[{"status":200,"body":)" +
                json_text(c.metadata) + "}]}";
        auto peer = testing::Peer::start(R"({"routes":[)" + routes + "]}");
        const std::string url = peer->url("/mcp");
        // The tool list stays empty as long as the server refuses access; just a ready probe fills
        // it and can be followed by an add.
        EXPECT_EQ(probe(url), R"({"url":")" + url + R"(","needs":")" + c.needs + R"(","tools":[]})")
            << c.name;
    }
    // None of these touched the slot.
    EXPECT_EQ(add("Docs", "http://127.0.0.1:1/mcp"), "rejected: Check the address again first.");
}

TEST_F(CustomNeeds, AddressRuleAndDiscoveryFailures) {
    EXPECT_EQ(
        probe("ftp://example.com/mcp"),
        "rejected: The address must start with https:// (or http://localhost for a server on this computer), "
        "without a user name or password.");
    EXPECT_EQ(
        probe("http://example.com/mcp"),
        "rejected: The address must start with https:// (or http://localhost for a server on this computer), "
        "without a user name or password.");
    EXPECT_EQ(probe("https://exa mple.com"), "rejected: That isn't a web address.");
    auto peer = testing::Peer::start(
        R"({"routes":[{"method":"POST","path":"/mcp","answers":[{"status":401,"headers":[["WWW-Authenticate","Bearer resource_metadata=\"/prm\""]]}]},)"
        R"({"method":"GET","path":"/prm","answers":[{"status":200,"body":"{\"resource\":\"https://elsewhere.test/\"}"}]}]})");
    EXPECT_EQ(probe(peer->url("/mcp")),
              "rejected: This server's sign-in details are for another address (https://elsewhere.test/), so "
              "the app "
              "won't sign in to it.");
}

}  // namespace
}  // namespace velmoran::connectors_test
