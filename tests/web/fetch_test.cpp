// The web fetch against recording peers, inside the network tests' namespace (tests/netns/run): the
// peers listen on documentation addresses that the hosts file names, so every check and lookup runs as
// it does for a user, and nothing can leave the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "keychain/keychain.h"
#include "support/peer.h"
#include "support/test_app.h"
#include "web/address.h"
#include "web/settings.h"

namespace velmoran::testing {
namespace {

constexpr std::string_view kTimedOut =
    ": it took too long to answer. Try again; if it keeps happening, check the connection (or the server's "
    "address).";

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test's body from running, so no peer is started and nothing
        // is fetched outside the namespace.
        if (!std::getenv("VELMORAN_NETNS")) GTEST_SKIP() << "runs only inside tests/netns/run";
    }

    // A peer on one of the namespace's addresses.
    static std::unique_ptr<Peer> peer(std::string_view script, std::string address = "203.0.113.10",
                                      std::uint16_t port = 80, bool tls = false,
                                      std::vector<std::string> tls_hosts = {}) {
        PeerOptions options;
        options.bind = std::move(address);
        options.port = port;
        options.tls = tls;
        // A plain peer ignores the host names, so a caller can pass them in any case; the token
        // test does so when it switches one peer between TLS and plain.
        if (tls) options.tls_hosts = std::move(tls_hosts);
        return Peer::start(script, std::move(options));
    }

    // For fetches that should succeed; refusals go through invoke_error. It uses EXPECT because a
    // fatal assertion can't return from a function with a result. After a reply that doesn't
    // parse, the caller gets an empty value.
    static json::Value fetch(TestApp& app, std::string_view payload) {
        const std::string reply = app.invoke("net_fetch", payload);
        auto parsed = json::parse(reply);
        EXPECT_TRUE(parsed && parsed->is_object()) << reply;
        return parsed ? *parsed : json::Value();
    }
};

std::string text_of(const json::Value& result) {
    const auto* text = result.get("text");
    return text && text->is_string() ? text->as_string() : "<no text>";
}

bool truncated(const json::Value& result) {
    const auto* flag = result.get("truncated");
    return flag && flag->is_bool() && flag->as_bool();
}

TEST_F(FetchTest, KeepsAtMostTheByteLimit) {
    // In /three the piece is "aé", three bytes in UTF-8, so 1,048,576 repeats make 3 MiB. /nine
    // sends 9,437,184 bytes, which is 9 MiB and one more than the ceiling tested at the end.
    auto site = peer(R"({"routes":[
        {"path":"/ten","answers":[{"body":"0123456789"}]},
        {"path":"/empty","answers":[{"body":""}]},
        {"path":"/three","answers":[{"headers":[["Content-Type","text/plain; charset=utf-8"]],
                                     "repeat":{"count":1048576,"data":"a\u00e9"}}]},
        {"path":"/nine","answers":[{"big":{"bytes":9437184,"chunk":65536}}]}]})");
    TestApp app;
    struct Case {
        std::string_view name, payload, text;
        bool truncated;
    };
    // truncated says whether something was left out, not whether the limit was reached. Ten bytes
    // under a limit of ten are whole, and so is an empty body under a limit of zero, while a limit
    // of zero on ten bytes is a cut.
    const Case cases[] = {
        {"exactly the limit", R"({"url":"http://news.example/ten","options":{"maxBytes":10}})", "0123456789",
         false},
        {"one byte more", R"({"url":"http://news.example/ten","options":{"maxBytes":9}})", "012345678", true},
        {"nothing kept", R"({"url":"http://news.example/ten","options":{"maxBytes":0}})", "", true},
        {"nothing kept of nothing", R"({"url":"http://news.example/empty","options":{"maxBytes":0}})", "",
         false},
    };
    for (const auto& c : cases) {
        auto result = fetch(app, c.payload);
        EXPECT_EQ(text_of(result), c.text) << c.name;
        EXPECT_EQ(truncated(result), c.truncated) << c.name;
    }

    // 3 MiB under the default 2 MiB limit: the cut falls inside a two-byte character.
    auto three = fetch(app, R"({"url":"http://news.example/three","options":null})");
    EXPECT_TRUE(truncated(three));
    const std::string text = text_of(three);
    // 699,050 whole "aé" pairs (2,097,150 bytes), then "a" and the cut character's first byte.
    ASSERT_EQ(text.size(), 699'050u * 3 + 1 + 3);
    // The limit counts bytes received, not bytes of text. 2,097,152 - 2,097,150 leaves two bytes,
    // "a" and C3; the lone C3 is decoded to U+FFFD, which takes three bytes, so the text ends up
    // two bytes longer than the limit.
    EXPECT_EQ(text.substr(text.size() - 4), "a\xEF\xBF\xBD");

    // Asking for more than the ceiling is not an error: the limit is lowered to 8 MiB, 8,388,608
    // bytes, and the ninth MiB is reported as cut off.
    auto capped = fetch(app, R"({"url":"http://news.example/nine","options":{"maxBytes":100000000}})");
    EXPECT_EQ(text_of(capped).size(), 8u << 20);
    EXPECT_TRUE(truncated(capped));
}

TEST_F(FetchTest, FollowsFiveRedirectsAndVetsEveryHop) {
    // The chain /r0 to /r6 uses a different status at each step, 300 included, and different forms
    // of Location: a path, a full address, a relative name, one without a scheme, and one with a
    // query and a fragment. Each has to be resolved against the address of the hop that sent it.
    // The other routes end the chain in some way.
    auto site = peer(R"({"routes":[
        {"path":"/r0","answers":[{"status":301,"headers":[["Location","/r1"]]}]},
        {"path":"/r1","answers":[{"status":302,"headers":[["Location","http://news.example/r2"]]}]},
        {"path":"/r2","answers":[{"status":303,"headers":[["Location","r3"]]}]},
        {"path":"/r3","answers":[{"status":307,"headers":[["Location","//news.example/r4"]]}]},
        {"path":"/r4","answers":[{"status":308,"headers":[["Location","/r5?x=1#frag"]]}]},
        {"path":"/r5","answers":[{"status":300,"headers":[["Location","/r6"]]}]},
        {"path":"/r6","answers":[{"status":200,"body":"six"}]},
        {"path":"/to-loopback","answers":[{"status":302,"headers":[["Location","http://127.0.0.1/"]]}]},
        {"path":"/to-mixed","answers":[{"status":302,"headers":[["Location","http://mixed.example/"]]}]},
        {"path":"/to-ftp","answers":[{"status":302,"headers":[["Location","ftp://news.example/"]]}]},
        {"path":"/to-bad","answers":[{"status":302,"headers":[["Location","http://[::1/"]]}]},
        {"path":"/no-location","answers":[{"status":302,"body":"moved, somewhere"}]},
        {"path":"/bad-bytes","answers":[{"status":302,"headers":[["Location","/caf\u00e9"]],"body":"kept"}]}]})");
    TestApp app;

    // From /r1 there are five hops, to /r2, /r3, /r4, /r5 and /r6, and that is the most allowed.
    // The result carries the last address, not the one asked for. Starting at /r0 adds a sixth hop
    // and gives the error below.
    auto five = fetch(app, R"({"url":"http://news.example/r1"})");
    EXPECT_EQ(text_of(five), "six");
    EXPECT_EQ(five.get("url")->as_string(), "http://news.example/r6");

    EXPECT_EQ(app.invoke_error("net_fetch", R"({"url":"http://news.example/r0"})"), "Too many redirects");

    // A redirect status without a Location is an ordinary answer, so its status and body are
    // returned. A Location with characters outside ASCII is treated the same way. /to-bad differs:
    // its Location is readable but isn't a valid address, and that is an error.
    auto unmoved = fetch(app, R"({"url":"http://news.example/no-location"})");
    EXPECT_EQ(unmoved.get("status")->as_u64(), 302u);
    EXPECT_EQ(text_of(unmoved), "moved, somewhere");
    auto unreadable = fetch(app, R"({"url":"http://news.example/bad-bytes"})");
    EXPECT_EQ(unreadable.get("status")->as_u64(), 302u);
    EXPECT_EQ(text_of(unreadable), "kept");

    // Refused hops: nobody but the first peer is ever contacted.
    auto elsewhere = peer(R"({"default":{"body":"must not be reached"}})", "127.0.0.1", 80);
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"/to-loopback", "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"/to-mixed", "Blocked: mixed.example points to this computer or a private network"},
        {"/to-ftp", "Blocked: only web addresses (http/https) can be opened"},
        {"/to-bad", "Bad redirect"},
    };
    // The sentence names the target of the refused hop, not the address the caller gave, and the
    // checks are the ones a first address gets.
    for (const auto& [path, sentence] : refused)
        EXPECT_EQ(
            app.invoke_error("net_fetch", R"({"url":"http://news.example)" + std::string(path) + R"("})"),
            sentence)
            << path;
    EXPECT_TRUE(elsewhere->requests().empty());
}

TEST_F(FetchTest, SendsTheCallersHeadersButCredentials) {
    auto site = peer(R"({"routes":[
        {"path":"/away","answers":[{"status":302,"headers":[["Location","http://other.example/"]]}]},
        {"path":"/stay","answers":[{"status":302,"headers":[["Location","/"]]}]}],
        "default":{"body":"ok"}})");
    auto other = peer(R"({"default":{"body":"other"}})", "203.0.113.13");
    TestApp app;
    // Names are compared whole and without regard to case: AUTHORIZATION is dropped, while Cookie2
    // and X-Host pass although they contain a dropped name. The caller's Host is not used either;
    // each request carries the host it is sent to.
    const std::string headers =
        R"("headers":{"Cookie":"a=1","AUTHORIZATION":"Basic x","Host":"evil.example","Proxy-Authorization":"p",)"
        R"("X-Api-Key":"k1","Cookie2":"c2","X-Host":"h"})";
    fetch(app, R"({"url":"http://news.example/stay","options":{)" + headers + "}}");
    fetch(app, R"({"url":"http://news.example/away","options":{)" + headers + "}}");

    auto seen = site->requests();
    // /stay makes two requests here, itself and /, and /away makes one before it leaves for the
    // other peer.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.header("Host"), "news.example");
        EXPECT_FALSE(request.header("Cookie"));
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_FALSE(request.header("Proxy-Authorization"));
        EXPECT_EQ(request.header("X-Api-Key"), "k1");
        EXPECT_EQ(request.header("Cookie2"), "c2");
        EXPECT_EQ(request.header("X-Host"), "h");
        EXPECT_EQ(request.header("Accept"), "text/html,application/json,text/plain;q=0.9,*/*;q=0.5");
        EXPECT_EQ(request.header("User-Agent"), "Velmoran (desktop assistant)");
    }
    // Within the site the caller's headers went along with the redirect, as the loop above shows
    // for /stay. At a different host they are gone.
    auto moved = other->requests();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].header("Host"), "other.example");
    EXPECT_FALSE(moved[0].header("X-Api-Key")) << "a key meant for one site went to another";

    // A header that can't be sent fails the whole fetch instead of being left out, with the same
    // ending as an invalid address.
    EXPECT_EQ(app.invoke_error("net_fetch",
                               R"({"url":"http://news.example/","options":{"headers":{"Bad Name":"v"}}})"),
              "Couldn't open news.example: the address isn't valid.");
    // In the raw string \r\n is a JSON escape, so after parsing the value holds a real line break,
    // which would otherwise start a header of its own.
    EXPECT_EQ(app.invoke_error(
                  "net_fetch",
                  R"({"url":"http://news.example/","options":{"headers":{"X-Split":"a\r\nInjected: 1"}}})"),
              "Couldn't open news.example: the address isn't valid.");
}

struct TokenCase {
    std::string_view name;
    std::string_view server;  // the configured search server
    std::string_view url;     // what is fetched
    // The Authorization header each peer saw, in order of the requests it got ("-" for none).
    std::vector<std::string> search_saw, other_saw;
    // With an error set, the two lists above still apply: the blocked row expects that no peer saw
    // a request at all.
    std::string_view error;  // empty: the fetch succeeds
};

// The dash keeps a request without the header apart from no request: {"-"} means the peer was
// asked without a token, {} that it wasn't asked.
std::vector<std::string> authorizations(const Peer& peer) {
    std::vector<std::string> out;
    for (const auto& request : peer.requests())
        out.push_back(request.header("Authorization").value_or("-"));
    return out;
}

TEST_F(FetchTest, GivesTheTokenToTheSearchServerAlone) {
    // The plain peers play this script too, so the same paths exist on each port of the search
    // server.
    const std::string tls_script = R"({"routes":[
        {"path":"/away","answers":[{"status":302,"headers":[["Location","http://other.example/"]]}]},
        {"path":"/back","answers":[{"status":302,"headers":[["Location","/search?q=b"]]}]}],
        "default":{"body":"results"}})";
    const TokenCase cases[] = {
        {"local server, same address",
         "http://localhost:8888/",
         "http://localhost:8888/search?q=a",
         {"Bearer t0k"},
         {},
         ""},
        {"local server under another host text",
         "http://localhost:8888/",
         "http://127.0.0.1:8888/search",
         {},
         {},
         "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"https server",
         "https://search.example/",
         "https://search.example/search?q=a",
         {"Bearer t0k"},
         {},
         ""},
        {"same host, another port", "https://search.example/", "https://search.example:8443/", {"-"}, {}, ""},
        {"redirect within the server",
         "https://search.example/",
         "https://search.example/back",
         {"Bearer t0k", "Bearer t0k"},
         {},
         ""},
        {"redirect away",
         "https://search.example/",
         "https://search.example/away",
         {"Bearer t0k"},
         {"-"},
         ""},
        {"public server in the clear",
         "http://search.example/",
         "http://search.example/search?q=a",
         {"-"},
         {},
         ""},
        {"the scheme differs", "https://search.example/", "http://search.example:443/", {"-"}, {}, ""},
    };
    for (const auto& c : cases) {
        // The search server's peers: TLS on 443 and 8443, plain on 80 and, for the scheme case, on 443.
        const bool plain_443 = c.url.starts_with("http://search.example:443");
        auto tls = peer(tls_script, "203.0.113.12", 443, !plain_443, {"search.example"});
        auto tls_other_port = peer(tls_script, "203.0.113.12", 8443, true, {"search.example"});
        auto plain = peer(tls_script, "203.0.113.12", 80);
        auto local = peer(tls_script, "127.0.0.1", 8888);
        auto other = peer(R"({"default":{"body":"elsewhere"}})", "203.0.113.13");

        // A new app for each row, so that the server and the token are set up again for each case.
        TestApp app;
        // Asserted, because with no token or server stored the rows that expect a dash would pass
        // for the wrong reason. "null" is the JSON reply of a command without a result.
        ASSERT_EQ(app.invoke("web_token_set", R"({"token":"t0k"})"), "null") << c.name;
        ASSERT_EQ(
            app.invoke("web_settings_set", R"({"update":{"searxngUrl":")" + std::string(c.server) + R"("}})"),
            "null")
            << c.name;
        const std::string payload = R"({"url":")" + std::string(c.url) + R"("})";
        if (c.error.empty()) {
            auto result = fetch(app, payload);
            EXPECT_TRUE(result.get("status")) << c.name;
        } else {
            EXPECT_EQ(app.invoke_error("net_fetch", payload), c.error) << c.name;
        }
        std::vector<std::string> search;
        // Requests are gathered peer by peer, not by time. That still gives the order of the hops,
        // because in each row at most one of these four peers is contacted.
        for (const Peer* p : {tls.get(), tls_other_port.get(), plain.get(), local.get()})
            for (auto& seen : authorizations(*p))
                search.push_back(seen);
        EXPECT_EQ(search, c.search_saw) << c.name;
        EXPECT_EQ(authorizations(*other), c.other_saw) << c.name;
    }
}

TEST_F(FetchTest, TheTimeLimitCoversTheWholeFetch) {
    // /stall announces 100 bytes, sends five and then hangs, so the limit runs out in the middle
    // of the body. /late holds back its head for 200 ms, so a short limit runs out before there is
    // any answer.
    auto site = peer(R"({"routes":[
        {"path":"/stall","answers":[{"headers":[["Content-Length","100"]],"body":"begun","stall_after_bytes":5}]},
        {"path":"/late","answers":[{"delay_head_ms":200,"body":"late"}]}]})");
    TestApp app;
    // The lead-in depends on how far the fetch came: the page stopped loading once the body had
    // begun, and the site couldn't be opened when no head arrived. The ending is the same for
    // both.
    EXPECT_EQ(
        app.invoke_error("net_fetch", R"({"url":"http://news.example/stall","options":{"timeoutMs":300}})"),
        "The page stopped loading" + std::string(kTimedOut));
    // Zero means no time at all, not an absent limit, so even a peer that answers after 200 ms is
    // too late.
    EXPECT_EQ(
        app.invoke_error("net_fetch", R"({"url":"http://news.example/late","options":{"timeoutMs":0}})"),
        "Couldn't open news.example" + std::string(kTimedOut));
    // The same delayed route under a limit of 5000 ms, which shows that the error above came from
    // the limit and not from the peer.
    auto on_time = fetch(app, R"({"url":"http://news.example/late","options":{"timeoutMs":5000}})");
    EXPECT_EQ(text_of(on_time), "late");
}

TEST_F(FetchTest, ConnectsToTheAddressThatWasVetted) {
    // The check's resolver says .10; the hosts file, which a second lookup would read, says .11.
    auto vetted = peer(R"({"default":{"body":"vetted"}})", "203.0.113.10");
    auto looked_up_again = peer(R"({"default":{"body":"looked up again"}})", "203.0.113.11");
    TestApp::Options options;
    // Replaces the resolver the check uses, while the hosts file stays as it is. The two sources
    // disagree about pin.example, so the peer that gets the request shows which address was used
    // to connect.
    options.setup.web_resolver = web::table_resolver({{"pin.example", {"203.0.113.10"}}});
    TestApp app(std::move(options));
    auto result = fetch(app, R"({"url":"http://pin.example/page"})");
    EXPECT_EQ(text_of(result), "vetted");
    // The request lists add what the text can't show: the vetted peer was asked exactly once, and
    // the other was not contacted on the side.
    EXPECT_EQ(vetted->requests().size(), 1u);
    EXPECT_TRUE(looked_up_again->requests().empty());
}

}  // namespace
}  // namespace velmoran::testing
