// Finding a custom server's sign-in: the challenge reader, the well-known addresses and the resource
// test as tables, then whole discoveries against the scripted peer, whose log shows which addresses
// were asked, in which order, and which were skipped.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/discovery.h"
#include "connectors/servers.h"
#include "connectors/support.h"
#include "http/free_port.h"
#include "http/support.h"
#include "support/peer.h"

namespace velmoran::connectors_test {
namespace {

using custom_connectors::auth_param;
using custom_connectors::Discovery;

// Throws on an address that doesn't parse, so a mistyped table entry fails its test with the text
// in the message and no empty result is dereferenced.
url::Url parsed(std::string_view text) {
    auto u = url::parse(text);
    if (!u) throw std::runtime_error("bad test address " + std::string(text));
    return *u;
}

// A row gives a header and the value expected from it, nullopt meaning that no value was found. An
// occurrence glued to a preceding letter is passed over and the search goes on, which is how
// "/later" is reached after "xresource_metadata". A hit that stands on its own decides even when
// its value is empty, so the row ending in "/second" expects nothing.
TEST(AuthParam, FindsTheFirstHitThatStandsOnItsOwn) {
    struct Case {
        std::string_view header;
        std::optional<std::string> want;
    };
    // The name matches in any letter case while the value keeps its own. An unquoted value stops
    // at a comma or a space, so "/a b" gives "/a". A quoted one stops at the very next quote,
    // because a backslash escapes nothing: "/a\"b" gives "/a" plus the backslash. A missing
    // closing quote, or a space before the equals sign, gives no value.
    const Case cases[] = {
        {R"(Bearer realm="mcp", resource_metadata="/meta/prm")", "/meta/prm"},
        {R"(Bearer Resource_Metadata="/Meta/PRM")", "/Meta/PRM"},
        {R"(resource_metadata=https://x.test/a,scope=b)", "https://x.test/a"},
        {R"(Bearer resource_metadata=/a b)", "/a"},
        {R"(Bearer xresource_metadata="/glued", resource_metadata="/later")", "/later"},
        {R"(Bearer xresource_metadata="/glued")", std::nullopt},
        // Borders between challenges and quoting play no part: a hit inside a quoted value counts.
        {R"(Bearer realm="a,resource_metadata=/inside")", "/inside\""},
        {R"(Bearer resource_metadata="/a\"b")", "/a\\"},
        {R"(Bearer resource_metadata="/unclosed)", std::nullopt},
        {R"(Bearer resource_metadata="")", std::nullopt},
        {R"(Bearer resource_metadata=, scope=x)", std::nullopt},
        {R"(Bearer resource_metadata = "/spaced")", std::nullopt},
        {R"(Bearer resource_metadata="", resource_metadata="/second")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth_param(c.header, "resource_metadata"), c.want) << c.header;
    // The text "scope" also occurs inside "insufficient_scope", where an underscore precedes it
    // and a quote follows in place of an equals sign, so it must not count. The value found after
    // it is quoted and therefore keeps its space.
    EXPECT_EQ(auth_param(R"(Bearer error="insufficient_scope", scope="read write")", "scope"), "read write");
}

TEST(WellKnown, AddressesBuiltFromABase) {
    struct Case {
        std::string_view base;
        bool with_path;
        std::string_view want;
    };
    const Case cases[] = {
        {"https://a.test/mcp/", true, "https://a.test/.well-known/oauth-protected-resource/mcp"},
        {"https://a.test/mcp/", false, "https://a.test/.well-known/oauth-protected-resource"},
        {"https://a.test", true, "https://a.test/.well-known/oauth-protected-resource"},
        {"https://a.test:8443/x//?q=1#f", true, "https://a.test:8443/.well-known/oauth-protected-resource/x"},
        {"http://localhost:9/a/b", true, "http://localhost:9/.well-known/oauth-protected-resource/a/b"},
    };
    for (const auto& c : cases) {
        auto built =
            custom_connectors::well_known_url(parsed(c.base), "oauth-protected-resource", c.with_path);
        // The assertion stops the test here because the next line dereferences the result.
        ASSERT_TRUE(built) << c.base;
        EXPECT_EQ(built->href(), c.want) << c.base;
    }

    // Keeps the order of the returned addresses, so the comparisons below check the order in which
    // they will be tried as well as the addresses themselves.
    const auto hrefs = [](std::string_view base) {
        std::vector<std::string> out;
        for (const auto& u : custom_connectors::server_metadata_urls(parsed(base)))
            out.push_back(u.href());
        return out;
    };
    // A base with a path gives three addresses: two with the well-known part before "/tenant" and
    // a last one with it appended after. The trailing slash of the base leaves no double slash in
    // that last form.
    EXPECT_EQ(hrefs("https://as.test/tenant/"),
              (std::vector<std::string>{"https://as.test/.well-known/oauth-authorization-server/tenant",
                                        "https://as.test/.well-known/openid-configuration/tenant",
                                        "https://as.test/tenant/.well-known/openid-configuration"}));
    // Without a path the first two only, and nothing is merged even when they could be.
    EXPECT_EQ(hrefs("https://as.test"),
              (std::vector<std::string>{"https://as.test/.well-known/oauth-authorization-server",
                                        "https://as.test/.well-known/openid-configuration"}));
}

// The resource is what a document claims and the server is the address the user gave; the test is
// not symmetric. A resource may be a parent of the server address but not a child, so
// "/tenant/mcp" doesn't cover "/tenant". The prefix has to end at a slash, which keeps "/mcp" from
// covering "/mcpx". An explicit 443 equals the https default, and text that isn't an absolute
// address is simply no match.
TEST(ResourceMatches, OriginThenPathPrefixAtASlash) {
    struct Case {
        std::string_view resource;
        std::string_view server;
        bool want;
    };
    const Case cases[] = {
        {"https://a.test/mcp", "https://a.test/mcp", true},
        {"https://a.test/mcp", "https://a.test/mcp/", true},
        {"https://a.test/mcp/", "https://a.test/mcp/tools", true},
        {"https://a.test/mcp", "https://a.test/mcpx", false},
        {"https://a.test", "https://a.test/anything/at/all", true},
        {"https://a.test/", "https://a.test", true},
        {"https://a.test:443/mcp", "https://a.test/mcp", true},
        {"https://a.test:8443/mcp", "https://a.test/mcp", false},
        {"http://a.test/mcp", "https://a.test/mcp", false},
        {"https://b.test/mcp", "https://a.test/mcp", false},
        {"https://a.test/tenant/mcp", "https://a.test/tenant", false},
        {"/mcp", "https://a.test/mcp", false},
        {"not an address", "https://a.test/mcp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(custom_connectors::resource_matches(c.resource, parsed(c.server)), c.want)
            << c.resource << " for " << c.server;
}

// One route of the peer's script, "{origin}" standing for the peer's own origin in the answer.
struct Route {
    // The method and path are pasted into the script's JSON as they stand, so they must not
    // contain quotes or backslashes. The answer is a whole JSON object, already escaped.
    std::string method, path, answer;
};

// The body is written as a JSON string within the script, so a deliberately broken document such
// as "{not json" reaches the client without breaking the script around it.
std::string json_answer(int status, std::string_view body, std::string_view extra = {}) {
    return R"({"status":)" + std::to_string(status) + R"(,"body":)" + json_text(body) +
           (extra.empty() ? "" : "," + std::string(extra)) + "}";
}

// Gives an answer with a single WWW-Authenticate field and no body. The value goes through
// json_text because challenges contain quotes of their own.
std::string challenge(int status, std::string_view value) {
    return R"({"status":)" + std::to_string(status) + R"(,"headers":[["WWW-Authenticate",)" +
           json_text(value) + "]]}";
}

// The list of challenge methods has to stay the last member: a test below cuts the text at the
// comma before it and puts other members in its place.
constexpr std::string_view kMetadata =
    R"({"issuer":"{origin}","authorization_endpoint":"{origin}/authorize","token_endpoint":"{origin}/token",)"
    R"("registration_endpoint":"{origin}/register","code_challenge_methods_supported":["S256"]})";

// The search resumes behind the inserted text, so a replacement may contain what it replaces.
// Turning "S256" into "plain","S256" relies on this; searching again from the same place would
// find the new "S256" and never end. For the same reason the text to find must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The outcome as one line: the sentence, "nothing", or the fields found.
std::string summary(const Result<std::optional<Discovery>>& r) {
    // The layers are tested from the outside in: a failed result carries a sentence, a successful
    // but empty one means that no sign-in was found, and only then is there a Discovery to read.
    if (!r) return r.error().message;
    if (!*r) return "nothing";
    const Discovery& d = **r;
    // An absent optional field shows as "-", which keeps it apart from one that is present but
    // empty. The expected strings in the tests depend on this exact order and spacing.
    return "auth=" + d.authorization_endpoint.href() + " token=" + d.token_endpoint.href() +
           " resource=" + d.resource + " issuer=" + d.issuer.value_or("-") +
           " reg=" + (d.registration_endpoint ? d.registration_endpoint->href() : "-") +
           " scope=" + d.scope.value_or("-") + " cimd=" + (d.client_id_metadata_documents ? "1" : "0");
}

// A test calls serve() first, then discover(), then asked(). serve() sets both the origin and the
// peer that the other two use, and a further call replaces them, so a table can run one row after
// another with a log of its own.
class Discover : public ::testing::Test {
protected:
    void SetUp() override { clear_proxies(); }

    // Serves the routes on a port chosen first, so that documents can name the peer's own origin.
    void serve(const std::vector<Route>& routes) {
        // The script can only be written once the origin is known, so it is built in a callback
        // that receives it. The same origin is stored in origin_ for discover() to use.
        peer_ = testing::Peer::start_at_own_origin(
            [&routes](const std::string& origin) {
                std::string list;
                for (const auto& r : routes) {
                    list += (list.empty() ? "" : ",");
                    // Only the answer has its placeholder filled in. This happens after the body
                    // was escaped, which works because the braces and letters of "{origin}" pass
                    // through JSON quoting unchanged.
                    list += R"({"method":")" + r.method + R"(","path":")" + r.path + R"(","answers":[)" +
                            replace_all(r.answer, "{origin}", origin) + "]}";
                }
                return R"({"routes":[)" + list + "]}";
            },
            origin_);
    }

    // Puts "{origin}" back in place of the real origin, so the expected text holds whatever port
    // the peer got. If the client can't be made, its message is returned as the outcome and shows
    // up in the failed comparison.
    std::string discover(std::string_view path = "/mcp") {
        auto client = custom_connectors::sign_in_client();
        if (!client) return client.error().message;
        return replace_all(summary(testing::run(custom_connectors::discover_oauth(
                               *client, parsed(origin_ + std::string(path))))),
                           origin_, "{origin}");
    }

    // "METHOD target" of every request so far.
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (const auto& r : peer_->requests())
            out.push_back(r.method + " " + r.target);
        return out;
    }

    // Has no trailing slash, so a path is appended directly. Empty until serve() has run.
    std::string origin_;
    // Null until serve() has run, so asked() must not be called before it.
    std::unique_ptr<testing::Peer> peer_;
};

using Asked = std::vector<std::string>;

// Seven is one POST, the named address, two well-known resource addresses and three server
// metadata addresses, the last three because the authorization server has the path "/tenant/". The
// documents on the way fail in different manners, by status 401, 500 and 404 and by broken JSON,
// and each time the next address is tried.
TEST_F(Discover, SevenRequestsAtMostAndTheFirstBodyNeverRead) {
    // The first answer is a 200 whose body never ends; each document is found at its last address.
    serve({{"POST", "/mcp/",
            R"({"status":200,"headers":[["WWW-Authenticate","Bearer resource_metadata=\"/named\""]],)"
            R"("body":"{\"jsonrpc\":","content_length":1000,"stall_after_bytes":5})"},
           {"GET", "/named", json_answer(401, "{}")},
           {"GET", "/.well-known/oauth-protected-resource/mcp", json_answer(500, "{}")},
           {"GET", "/.well-known/oauth-protected-resource",
            json_answer(200, R"({"authorization_servers":["{origin}/tenant/"],"scopes_supported":[]})")},
           {"GET", "/.well-known/oauth-authorization-server/tenant", json_answer(404, "")},
           {"GET", "/.well-known/openid-configuration/tenant", json_answer(200, "{not json")},
           {"GET", "/tenant/.well-known/openid-configuration",
            json_answer(200, replace_all(std::string(kMetadata), "\"S256\"", "\"plain\",\"S256\""))}});
    // The resource document names no resource, so the server address stands in for it with its
    // trailing slash kept. Its scope list is empty and the server metadata has none, which gives
    // "-" and not an empty scope.
    EXPECT_EQ(discover("/mcp/"),
              "auth={origin}/authorize token={origin}/token resource={origin}/mcp/ issuer={origin} "
              "reg={origin}/register scope=- cimd=0");
    EXPECT_EQ(asked(), (Asked{"POST /mcp/", "GET /named", "GET /.well-known/oauth-protected-resource/mcp",
                              "GET /.well-known/oauth-protected-resource",
                              "GET /.well-known/oauth-authorization-server/tenant",
                              "GET /.well-known/openid-configuration/tenant",
                              "GET /tenant/.well-known/openid-configuration"}));
    const auto first = peer_->requests().front();
    EXPECT_EQ(first.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(first.header("Authorization"), std::nullopt);
    // Compared as text, so the order of the members and the client's version count: a change to
    // either in the request needs the same change here.
    EXPECT_EQ(first.body,
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"Velmoran","version":"0.3.0"}}})");
    // Index 1 is the GET for "/named". Documents are asked for as plain JSON, without the event
    // stream type that the first request also accepts.
    EXPECT_EQ(peer_->requests()[1].header("Accept"), "application/json");
    // The peer still holds the first answer's connection open: the client went away without its body.
    EXPECT_TRUE(eventually([&] { return !peer_->left().empty(); }));
}

// Two kinds of trouble are kept apart. A document that can't be fetched or read sends discovery on
// to the next address, and "nothing" comes out when none is left. A readable document that names a
// resource for another path, or a first authorization server that isn't an address, ends it at
// once with a sentence, and the log shows no request after it.
TEST_F(Discover, TheNamedMetadataComesFirstAndEveryStepDecides) {
    // The empty server list makes the origin of the server address act as the authorization
    // server, without the "/mcp" path, so its metadata is asked for at the two root addresses.
    const std::string prm_ok = json_answer(200, R"({"resource":"{origin}/mcp","authorization_servers":[]})");
    const std::string root_metadata = json_answer(200, kMetadata);
    struct Case {
        std::string name;
        std::vector<Route> routes;
        std::string want;
        Asked asked;
    };
    // Ends just before the comma that introduces the challenge methods, so the text has no such
    // list and its object is still open. Metadata built from it is expected to be accepted.
    const std::string with_methods = [] {
        return std::string(kMetadata).substr(0, std::string(kMetadata).find(",\"code_challenge"));
    }();
    // Supplies the comma and the closing brace, so the argument must hold at least one complete
    // member.
    auto metadata_with = [&](std::string_view extra) {
        return json_answer(200, with_methods + "," + std::string(extra) + "}");
    };
    // Stops after the registration address, with a trailing space, because scope and cimd differ
    // between the rows that append to it.
    const std::string found =
        "auth={origin}/authorize token={origin}/token resource={origin}/mcp issuer={origin} "
        "reg={origin}/register ";
    // Scopes are taken from the challenge, then from the resource document, then from the server
    // metadata, and a list is joined with spaces: "r1" and "r2" win over "s" and give "r1 r2".
    // Plain http passes for localhost but not for a remote host. A log may list addresses that
    // have no route, such as "/first", since a request is recorded whether or not the script
    // answers it.
    const std::vector<Case> cases = {
        {"a realm and a quoted relative address; the challenge's scope wins",
         {{"POST", "/mcp",
           challenge(401, R"(Bearer realm="mcp", resource_metadata="/meta/prm", scope="files:read")")},
          {"GET", "/meta/prm",
           json_answer(200,
                       R"({"resource":"{origin}/mcp","authorization_servers":[],"scopes_supported":["a"]})")},
          {"GET", "/.well-known/oauth-authorization-server", root_metadata}},
         found + "scope=files:read cimd=0",
         {"POST /mcp", "GET /meta/prm", "GET /.well-known/oauth-authorization-server"}},
        {"only the first of two challenge fields counts",
         {{"POST", "/mcp",
           R"({"status":401,"headers":[["WWW-Authenticate","Bearer resource_metadata=\"/first\""],)"
           R"(["WWW-Authenticate","Bearer resource_metadata=\"/second\""]]})"},
          {"GET", "/second", prm_ok}},
         "nothing",
         {"POST /mcp", "GET /first", "GET /.well-known/oauth-protected-resource/mcp",
          "GET /.well-known/oauth-protected-resource", "GET /.well-known/oauth-authorization-server",
          "GET /.well-known/openid-configuration"}},
        {"a challenge with a byte outside visible ASCII is none",
         {{"POST", "/mcp", challenge(401, "Bearer resource_metadata=\"/\u00e9\"")}},
         "nothing",
         {"POST /mcp", "GET /.well-known/oauth-protected-resource/mcp",
          "GET /.well-known/oauth-protected-resource", "GET /.well-known/oauth-authorization-server",
          "GET /.well-known/openid-configuration"}},
        {"an http address on a remote host is skipped, unasked; a 404 answer is only a status",
         {{"POST", "/mcp", challenge(404, R"(Bearer resource_metadata="http://remote.test/prm")")}},
         "nothing",
         {"POST /mcp", "GET /.well-known/oauth-protected-resource/mcp",
          "GET /.well-known/oauth-protected-resource", "GET /.well-known/oauth-authorization-server",
          "GET /.well-known/openid-configuration"}},
        {"oversized, null and invalid documents are passed by",
         {{"POST", "/mcp", challenge(401, R"(Bearer resource_metadata="/big")")},
          {"GET", "/big", R"({"status":200,"big":{"bytes":65537,"chunk":4096}})"},
          {"GET", "/.well-known/oauth-protected-resource/mcp",
           json_answer(200, R"({"authorization_servers":null})")},
          {"GET", "/.well-known/oauth-protected-resource",
           json_answer(200, R"([{"resource":"{origin}/mcp"}])")},
          {"GET", "/.well-known/oauth-authorization-server",
           json_answer(200, R"({"resource":"x","resource":"y"})")},
          {"GET", "/.well-known/openid-configuration", root_metadata}},
         "auth={origin}/authorize token={origin}/token resource={origin}/mcp issuer={origin} "
         "reg={origin}/register "
         "scope=- cimd=0",
         {"POST /mcp", "GET /big", "GET /.well-known/oauth-protected-resource/mcp",
          "GET /.well-known/oauth-protected-resource", "GET /.well-known/oauth-authorization-server",
          "GET /.well-known/openid-configuration"}},
        {"a resource for another path",
         {{"POST", "/mcpx", challenge(401, R"(Bearer resource_metadata="/prm")")},
          {"GET", "/prm", json_answer(200, R"({"resource":"{origin}/mcp"})")}},
         "This server's sign-in details are for another address ({origin}/mcp), so the app won't sign in to "
         "it.",
         {"POST /mcpx", "GET /prm"}},
        {"the first authorization server is not an address, although the next one is",
         {{"POST", "/mcp", challenge(401, R"(Bearer resource_metadata="/prm")")},
          {"GET", "/prm", json_answer(200, R"({"authorization_servers":["/relative","{origin}"]})")}},
         std::string(custom_connectors::kBadAuthorizationServerText),
         {"POST /mcp", "GET /prm"}},
        {"an authorization server over http on a remote host: nothing to ask",
         {{"POST", "/mcp", challenge(401, R"(Bearer resource_metadata="/prm")")},
          {"GET", "/prm", json_answer(200, R"({"authorization_servers":["http://as.remote.test/t"]})")}},
         "nothing",
         {"POST /mcp", "GET /prm"}},
        {"metadata without a token endpoint is unusable",
         {{"POST", "/mcp", challenge(401, R"(Bearer resource_metadata="/prm")")},
          {"GET", "/prm", prm_ok},
          {"GET", "/.well-known/oauth-authorization-server",
           json_answer(200, R"({"authorization_endpoint":"{origin}/authorize"})")},
          {"GET", "/.well-known/openid-configuration", metadata_with(R"("scopes_supported":["s1","s2"])")}},
         found + "scope=s1 s2 cimd=0",
         {"POST /mcp", "GET /prm", "GET /.well-known/oauth-authorization-server",
          "GET /.well-known/openid-configuration"}},
        {"the resource list's scopes come before the server's; registration over http elsewhere is dropped",
         {{"POST", "/mcp", challenge(401, R"(Bearer resource_metadata="/prm")")},
          {"GET", "/prm", json_answer(200, R"({"authorization_servers":[],"scopes_supported":["r1","r2"]})")},
          {"GET", "/.well-known/oauth-authorization-server",
           json_answer(
               200,
               R"({"authorization_endpoint":"{origin}/authorize","token_endpoint":"http://localhost:9/t",)"
               R"("registration_endpoint":"http://remote.test/register","scopes_supported":["s"],)"
               R"("client_id_metadata_document_supported":true})")}},
         "auth={origin}/authorize token=http://localhost:9/t resource={origin}/mcp issuer=- reg=- scope=r1 "
         "r2 cimd=1",
         {"POST /mcp", "GET /prm", "GET /.well-known/oauth-authorization-server"}},
    };
    for (const auto& c : cases) {
        serve(c.routes);
        // The server address is taken from the first route, so a row has to begin with its POST.
        EXPECT_EQ(discover(c.routes.front().path), c.want) << c.name;
        // Compares the complete log, so a needless extra request fails a row just as a missing or
        // misplaced one does.
        EXPECT_EQ(asked(), c.asked) << c.name;
    }
}

// A missing or null list of challenge methods is accepted, but a list that is present has to
// contain "S256" in exactly that case, so an empty list is refused. The token endpoint has to be
// an absolute address, over https or on the local host.
TEST_F(Discover, PkceAndEndpointTests) {
    struct Case {
        std::string_view extra;  // members after the two endpoints
        std::string_view token;
        std::string_view want;  // "found" or the sentence
    };
    // The rows with an empty scope list leave the challenge methods out. They still need some
    // member there, because the metadata text below has a comma before it.
    const Case cases[] = {
        {R"("scopes_supported":[])", "{origin}/token", "found"},
        {R"("code_challenge_methods_supported":null)", "{origin}/token", "found"},
        {R"("code_challenge_methods_supported":["plain","S256"])", "{origin}/token", "found"},
        {R"("code_challenge_methods_supported":["plain"])", "{origin}/token", custom_connectors::kNoPkceText},
        {R"("code_challenge_methods_supported":[])", "{origin}/token", custom_connectors::kNoPkceText},
        {R"("code_challenge_methods_supported":["s256"])", "{origin}/token", custom_connectors::kNoPkceText},
        {R"("scopes_supported":[])", "http://localhost:8123/token", "found"},
        {R"("scopes_supported":[])", "http://remote.test/token", custom_connectors::kNotHttpsText},
        {R"("scopes_supported":[])", "/token", custom_connectors::kNotHttpsText},
        // PKCE is tested first.
        {R"("code_challenge_methods_supported":["plain"])", "/token", custom_connectors::kNoPkceText},
    };
    for (const auto& c : cases) {
        const std::string metadata = R"({"authorization_endpoint":"{origin}/authorize","token_endpoint":")" +
                                     std::string(c.token) + R"(",)" + std::string(c.extra) + "}";
        // The 401 carries no challenge and no resource document is served, so discovery has to
        // fall back to the server's own origin for the metadata.
        serve({{"POST", "/", R"({"status":401})"},
               {"GET", "/.well-known/oauth-authorization-server", json_answer(200, metadata)}});
        const std::string got = discover("/");
        // Reduces a successful summary to "found", since these rows care only whether the metadata
        // is accepted; a sentence or "nothing" is compared as it is.
        EXPECT_EQ(got.starts_with("auth=") ? "found" : got, c.want) << c.extra << " " << c.token;
        // A server address with the path "/" has one well-known resource address.
        EXPECT_EQ(asked(), (Asked{"POST /", "GET /.well-known/oauth-protected-resource",
                                  "GET /.well-known/oauth-authorization-server"}));
    }
    // Without resource metadata the resource is the normalised server address.
    serve({{"POST", "/", R"({"status":401})"},
           {"GET", "/.well-known/oauth-authorization-server", json_answer(200, kMetadata)}});
    // This address has no path at all, unlike the "/" used in the rows above. The expected
    // resource ends in a slash all the same, because parsing gives an empty path that form.
    auto client = custom_connectors::sign_in_client();
    ASSERT_TRUE(client);
    auto got = testing::run(custom_connectors::discover_oauth(*client, parsed(origin_)));
    // Both layers have to be checked before the value is read: the result may be an error, and a
    // good result may still be empty.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->resource, origin_ + "/");
}

// A failed connection on the first request comes back as a sentence, not as "nothing", so a server
// that isn't running can be told from one without sign-in. No peer is started here, so origin_ is
// empty and the address is put together by hand.
TEST_F(Discover, NoAnswerToTheFirstRequestEndsIt) {
    auto client = custom_connectors::sign_in_client();
    ASSERT_TRUE(client);
    const std::string address = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/mcp";
    EXPECT_EQ(summary(testing::run(custom_connectors::discover_oauth(*client, parsed(address)))),
              "Couldn't reach the server: the server refused the connection (is it running?).");
}

}  // namespace
}  // namespace velmoran::connectors_test
