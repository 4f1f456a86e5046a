// A custom connector's browser sign-in through `connector_sign_in`. A recording opener takes the
// authorize address and a scripted browser plays the rest: against the MCP SDK's own authorization
// server (probe, sign-in, add, a call that renews the short-lived token), and against the scripted HTTP
// peer for what a real server won't do on demand (registration answers, other issuers, refused tokens).
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/custom_sign_in.h"
#include "connectors/servers.h"
#include "connectors/storage.h"
#include "connectors/support.h"
#include "http/free_port.h"
#include "lib/deep_link.h"
#include "oauth/loopback.h"
#include "oauth/support.h"
#include "proc/program_checks.h"
#include "support/peer.h"
#include "support/temp_dir.h"
#include "url/form.h"

namespace velmoran::connectors_test {
namespace {

using oauth::testing::Browser;
using oauth::testing::browser_request;
using oauth::testing::kNotFound;
using oauth::testing::page_answer;

// Seconds. The fixture's clock stands at this moment until a test advances it, so expiry times can
// be checked to the second.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kSdkPeer = std::string(VELMORAN_TEST_PEERS) + "/mcp_servers/oauth_mcp_peer.mjs";

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text isn't replaced again. The searched text must not be empty: it would match at each position
// and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What the authorize address told the browser.
struct Authorize {
    std::string address;
    // Kept in the order of the address, because one test compares the sequence of names as well as
    // the values.
    url::FormPairs pairs;
    // Stays 0 when no address was opened or it carried no usable redirect_uri; tests assert on
    // that before they connect.
    std::uint16_t port = 0;
    std::string state;
    // The first pair of that name wins. A missing name and an empty value both give "", so a test
    // that must tell them apart looks in the address itself.
    std::string value(std::string_view name) const {
        for (const auto& [n, v] : pairs)
            if (n == name) return v;
        return {};
    }
};

class CustomSignIn : public ::testing::Test {
protected:
    // The manual clock counts in milliseconds, hence the factor of 1000. The call to options()
    // reads clock_, so clock_ has to be built before t_; the order of the member declarations
    // ensures that, not the order written here.
    CustomSignIn() : clock_(std::make_shared<framework::ManualClock>(kNow * 1000)), t_(options()) {}
    TestApp::Options options() {
        TestApp::Options o;
        o.clock = clock_;
        return o;
    }

    // A skip here returns before the opener and the focus hook are installed, and GoogleTest then
    // leaves out the test body.
    void SetUp() override {
        if (!::getenv("VELMORAN_TEST_KEYRING"))
            GTEST_SKIP() << "needs the private keyring of with-keyring.sh";
        clear_proxies();
        t_.app().plugins().set_opener([this](const std::string& address) -> Result<void> {
            const std::lock_guard lock(mutex_);
            // Recorded before the refusal below, so that last_opened() can still give the port of
            // a sign-in whose browser didn't open.
            opened_.push_back(address);
            if (refuse_open_) return fail("no browser here");
            return {};
        });
        // This hook is set through a free function rather than on the app, and it captures the
        // fixture, so it outlives the test unless TearDown takes it away.
        lib::set_focus_main_window([this](std::string) {
            const std::lock_guard lock(mutex_);
            ++focused_;
        });
    }
    // Without this, a later focus request would call into a fixture that no longer exists.
    void TearDown() override { lib::set_focus_main_window({}); }

    // The extra arguments are raw JSON text that brings its own leading comma: ,"clientSecret":"s"
    // gives {"url":"...","clientSecret":"s"}. The answer is "null" once the browser was sent off,
    // with the sign-in still waiting for its callback, or else a text starting with "rejected: ".
    std::string sign_in(std::string_view url, std::string_view more = {}) {
        return t_.invoke("connector_sign_in", R"({"url":)" + json_text(url) + std::string(more) + "}");
    }

    // The address the last sign-in opened, read apart.
    Authorize last_opened() {
        const std::lock_guard lock(mutex_);
        Authorize out;
        // With nothing opened, the result is blank and its port is 0.
        if (opened_.empty()) return out;
        out.address = opened_.back();
        const auto query = out.address.find('?');
        if (query != std::string::npos) out.pairs = url::form_decode(out.address.substr(query + 1));
        out.state = out.value("state");
        const std::string redirect = out.value("redirect_uri");
        if (redirect.size() > 17) out.port = static_cast<std::uint16_t>(std::stoi(redirect.substr(17)));
        return out;
    }
    // Addresses pile up over a whole test, so a caller compares this number before and after a
    // step to see whether that step opened the browser.
    std::size_t opened_count() {
        const std::lock_guard lock(mutex_);
        return opened_.size();
    }

    // One browser request; what it answered, or "[refused]".
    static std::string visit(std::uint16_t port, std::string_view target) {
        Browser browser = Browser::connect(port);
        // A closed listener becomes a text of its own, so a test that expects a page or kNotFound
        // also proves that the port is still open.
        if (browser.connect_error() != 0) return "[refused]";
        browser.send(browser_request(target));
        return browser.read_to_end();
    }
    // Polled, because the listener may close a moment after the command or event that ended it.
    // Just ECONNREFUSED counts; another connection error would not show that the port was given
    // up.
    static bool refused(std::uint16_t port) {
        return eventually([&] { return Browser::connect(port).connect_error() == ECONNREFUSED; });
    }
    // The browser at the authorize page: the page's redirect, followed back to the listener.
    std::string follow_authorize(const Authorize& a, std::uint16_t server_port) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(server_port);
        // The authorization server keeps a connection alive for seconds unless told otherwise.
        Browser browser = Browser::connect(server_port);
        browser.send("GET " + a.address.substr(origin.size()) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // Reading goes on until the other side closes, which is why the request asks for
        // Connection: close.
        const std::string answer = browser.read_to_end();
        const auto at = answer.find("Location: ");
        if (at == std::string::npos) return "no redirect: " + answer;
        // "Location: " has 10 characters. With the header at 50 and its line end at 90, the value
        // starts at 60 and runs for 90 - 50 - 10 = 30 characters.
        std::string location = answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
        const std::string back = "http://127.0.0.1:" + std::to_string(a.port);
        // The redirect is followed just when it leads to this sign-in's own listener. Otherwise
        // the returned text can't equal the expected page, and the failed comparison shows where
        // the server pointed.
        if (!location.starts_with(back)) return "redirected elsewhere: " + location;
        return visit(a.port, location.substr(back.size()));
    }

    // Name and payload are joined by one space, so a test can compare a whole event as a single
    // string. Events with other names are dropped, and the list covers the test from its start.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : t_.capture().events())
            if (e.name.starts_with("connector-")) out.push_back(e.name + " " + e.payload);
        return out;
    }
    // Waits for at least this many events but returns them all, so callers check the size again to
    // catch a surplus one. If the wait runs out, the shorter list comes back and that same check
    // fails.
    std::vector<std::string> wait_events(std::size_t count) {
        eventually([&] { return events().size() >= count; });
        return events();
    }
    // The expected answer is built with the page function of the oauth library, so the tests pin
    // down the title, the detail and the success flag without copying the page's markup.
    static std::string page(std::string title, std::string detail, bool ok) {
        return page_answer(oauth::sign_in_result_page({std::move(title), std::move(detail), std::nullopt, ok},
                                                      "velmoran-test"));
    }
    static std::string failure(std::string detail) { return page("Not signed in", std::move(detail), false); }
    int focused() {
        const std::lock_guard lock(mutex_);
        return focused_;
    }
    // Three outcomes stay apart: a failed read gives "error: ...", an absent entry gives "none",
    // and a stored one gives its JSON. The outer result must be checked before the optional inside
    // it is opened.
    std::string secret(std::string_view id, std::string_view account) {
        auto tokens = connectors::read_tokens(t_.app().paths().app_id, id, account);
        if (!tokens) return "error: " + tokens.error().message;
        return *tokens ? connectors::to_json(**tokens) : "none";
    }

    // Must stay above t_: members are built in the order of declaration, and t_ takes this pointer
    // through options().
    std::shared_ptr<framework::ManualClock> clock_;
    TestApp t_;
    testing::TempDir dir_;
    // Guards opened_ and focused_, which the app's callbacks write while the test reads them
    // through last_opened(), opened_count() and focused().
    std::mutex mutex_;
    std::vector<std::string> opened_;
    bool refuse_open_ = false;
    int focused_ = 0;
};

// The SDK's server: its process, its port, its log.
class SdkPeer {
public:
    // Starts the script with the log path as its first argument and the caller's options behind
    // it. A missing node or an unexpected first line throws, so an object that exists has a usable
    // port.
    SdkPeer(const std::filesystem::path& folder, std::vector<std::string> options)
        : log_(folder / "sdk.log") {
        auto node = projects::find_program_on_path("node");
        if (!node) throw std::runtime_error("no node");
        std::vector<std::string> args{*node, kSdkPeer, log_.string()};
        args.insert(args.end(), options.begin(), options.end());
        process_ = testing::PeerProcess::start(args, folder / "sdk.err");
        const std::string& line = process_->first_line();
        if (!line.starts_with("port ")) throw std::runtime_error("the SDK peer did not start: " + line);
        // The peer announces itself with a line such as "port 40123"; the 5 characters of "port "
        // are cut off before the number is read.
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The "event" (and grant) of every line, in order.
    std::vector<std::string> log() const {
        // The file is read afresh on each call, so the result covers what the server has written
        // up to then.
        std::vector<std::string> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            auto entry = json::parse(line);
            // Lines that aren't JSON or name no event are passed over instead of failing the test.
            if (!entry || !entry->get("event")) continue;
            // Grant and method are added after a space: {"event":"token","grant":"refresh_token"}
            // becomes "token refresh_token", the form in which the test counts them.
            std::string text = entry->get("event")->as_string();
            if (const auto* grant = entry->get("grant")) text += " " + grant->as_string();
            if (const auto* method = entry->get("method"); method && method->is_string())
                text += " " + method->as_string();
            out.push_back(text);
        }
        return out;
    }

private:
    std::filesystem::path log_;
    std::unique_ptr<testing::PeerProcess> process_;
    std::uint16_t port_ = 0;
};

// Both the package and node are needed. Asking first turns a missing tool into a skipped test,
// where the SdkPeer constructor would throw.
bool sdk_installed() {
    return std::filesystem::exists(std::string(VELMORAN_TEST_PEERS) +
                                   "/mcp_servers/node_modules/@modelcontextprotocol/sdk/package.json") &&
           projects::find_program_on_path("node");
}

// The steps depend on each other: the finished sign-in leaves the result that the add picks up for
// the same address, and the add creates the connector and the stored tokens that the call then
// uses.
TEST_F(CustomSignIn, AgainstTheSdkServerFromProbeToARenewedCall) {
    if (!sdk_installed()) GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-test-peers)";
    SdkPeer peer(dir_.path(), {"--token-lifetime", "60"});
    // This exact text is used for the probe, the sign-in and the add, and it is also expected back
    // as the resource.
    const std::string url = peer.origin() + "/mcp";
    EXPECT_EQ(t_.invoke("connector_probe", R"({"url":)" + json_text(url) + "}"),
              R"({"url":")" + url + R"(","needs":"signIn","tools":[]})");

    // Success is reported before the browser has done anything; the listener named in redirect_uri
    // waits for the page to be followed below.
    ASSERT_EQ(sign_in(url), "null");
    const Authorize a = last_opened();
    ASSERT_NE(a.port, 0) << a.address;
    std::vector<std::string> names;
    for (const auto& [name, value] : a.pairs)
        names.push_back(name);
    // Vectors are compared element by element, so a missing, surplus or moved parameter fails
    // here.
    EXPECT_EQ(names,
              (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state",
                                        "code_challenge", "code_challenge_method", "resource", "scope"}));
    EXPECT_TRUE(a.address.starts_with(peer.origin() + "/authorize?response_type=code&client_id="))
        << a.address;
    EXPECT_EQ(a.value("resource"), url);
    EXPECT_EQ(a.value("scope"), "mcp");

    EXPECT_EQ(follow_authorize(a, peer.port()),
              page("Signed in", "The connector is ready to use in Velmoran.", true));
    const auto all = wait_events(1);
    // The wait is satisfied by one event or more; this check makes sure that the sign-in sent
    // exactly one.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].starts_with(R"(connector-signed-in {"url":")" + url +
                                   R"(","needs":"ready","tools":[{"name":"whoami")"))
        << all[0];
    // A completed sign-in brings the main window forward once. The failed ones in the scripted
    // test leave this count at 0.
    EXPECT_EQ(focused(), 1);
    EXPECT_TRUE(refused(a.port));

    const std::string record =
        t_.invoke("connector_add_custom", R"({"name":"SDK","url":)" + json_text(url) + "}");
    auto parsed = json::parse(record);
    ASSERT_TRUE(parsed && parsed->get("id")) << record;
    const std::string id = parsed->get("id")->as_string();
    // Host and port form the account label, which together with the connector's id finds the
    // stored tokens.
    const std::string label = "127.0.0.1:" + std::to_string(peer.port());
    // Kept as a copy, because the last check compares it with the entry after the renewal.
    const std::string stored_secret = secret(id, label);
    EXPECT_NE(stored_secret.find(R"("oauth":{"tokenEndpoint":")" + peer.origin() + R"(/token","clientId":")" +
                                 a.value("client_id") + R"(","resource":")" + url + R"("})"),
              std::string::npos)
        << stored_secret;
    // 1700000000 from the manual clock plus the lifetime of 60 seconds. The clock isn't advanced
    // in this test, so the sum is exact.
    EXPECT_NE(stored_secret.find(R"("expiresAt":1700000060)"), std::string::npos) << stored_secret;

    // A 60-second token is due at once: the call renews it at the token endpoint first.
    const std::string called =
        t_.invoke("connector_call", R"({"requestId":"r1","id":")" + id + R"(","account":")" + label +
                                        R"(","name":"whoami","arguments":{}})");
    // The tool answers with the client id its token was issued to, which ties the call to the
    // client registered during this sign-in.
    EXPECT_EQ(called, R"({"text":"client )" + a.value("client_id") + R"(","isError":false})");
    const auto log = peer.log();
    // One registration shows that the add and the renewal went on with the same client; one code
    // exchange and one refresh show that neither was repeated.
    EXPECT_EQ(count_of(log, "register"), 1u);
    EXPECT_EQ(count_of(log, "token authorization_code"), 1u);
    EXPECT_EQ(count_of(log, "token refresh_token"), 1u);
    EXPECT_NE(secret(id, label), stored_secret) << "the renewed tokens were saved";
}

// The scripted peer as a protected server: its documents name its own origin.
class ScriptedSignIn : public CustomSignIn {
protected:
    // The routes hold {origin} placeholders because the port isn't known until the peer has one.
    // The callback fills them in, and the origin also comes back in origin_, which url() builds
    // on. Calling this again replaces the peer, so recorded requests start from none.
    void serve(const std::vector<std::string>& routes) {
        peer_ = testing::Peer::start_at_own_origin(
            [&routes](const std::string& origin) {
                std::string list;
                for (const auto& r : routes)
                    list += (list.empty() ? "" : ",") + replace_all(r, "{origin}", origin);
                return R"({"routes":[)" + list + "]}";
            },
            origin_);
    }
    // The answers are spliced in as raw JSON objects without the surrounding brackets; text that
    // belongs inside a body must be escaped by the caller.
    static std::string route(std::string_view method, std::string_view path, const std::string& answers) {
        return R"({"method":")" + std::string(method) + R"(","path":")" + std::string(path) +
               R"(","answers":[)" + answers + "]}";
    }
    // The extra fields bring their own leading comma. The document is escaped into a JSON string
    // here, before serve() fills in {origin}; the placeholder has no character that needs
    // escaping, so it is still found.
    static std::string metadata(std::string_view extra) {
        const std::string document =
            R"({"issuer":"{origin}/","authorization_endpoint":"{origin}/authorize?tenant=a","token_endpoint":"{origin}/token")" +
            std::string(extra) + "}";
        return route("GET", "/.well-known/oauth-authorization-server",
                     R"({"status":200,"body":)" + json_text(document) + "}");
    }
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (const auto& r : peer_->requests())
            out.push_back(r.method + " " + r.target);
        return out;
    }
    // The whole target must match, query included, and the first such request is returned. The
    // pointer leads into a copy that the next call on the same thread overwrites, so use it before
    // asking again.
    const testing::RecordedRequest* request_to(std::string_view target) {
        static thread_local std::vector<testing::RecordedRequest> all;
        all = peer_->requests();
        for (const auto& r : all)
            if (r.target == target) return &r;
        return nullptr;
    }
    std::string url() const { return origin_ + "/mcp"; }

    std::string origin_;
    std::unique_ptr<testing::Peer> peer_;
};

TEST_F(ScriptedSignIn, TheClientChoiceAndRegistration) {
    // The 401 is what sends the sign-in on to look for the server's published documents.
    const std::string refused_mcp = route("POST", "/mcp", R"({"status":401})");
    const std::string with_registration = metadata(R"(,"registration_endpoint":"{origin}/register")");
    struct Case {
        std::string name;
        std::vector<std::string> routes;
        std::string more;  // further arguments
        std::string want;  // "null" and then the client id in the authorize address, or the refusal
        std::string client_id;
    };
    // The accepted cases fix an order of preference. A client id from the user beats registration,
    // and with an https account origin the app's own metadata document beats it too, although both
    // servers offer a registration endpoint. The id from the user is trimmed: "  my-app " is sent
    // as "my-app".
    const std::vector<Case> cases = {
        {"registered with 201",
         {refused_mcp, with_registration,
          route("POST", "/register",
                R"({"status":201,"body":"{\"client_id\":\"reg-1\",\"client_secret\":\"s-1\"}"})")},
         "",
         "null",
         "reg-1"},
        {"a given id wins; a blank secret is none",
         {refused_mcp, with_registration},
         R"(,"clientId":"  my-app ","clientSecret":" ")",
         "null",
         "my-app"},
        {"metadata documents with an https account origin",
         {refused_mcp,
          metadata(
              R"(,"client_id_metadata_document_supported":true,"registration_endpoint":"{origin}/register")")},
         "",
         "null",
         "https://accounts.velmoran.test/oauth/client.json"},
        {"registration refused",
         {refused_mcp, with_registration, route("POST", "/register", R"({"status":400,"body":"{}"})")},
         "",
         "rejected: The server didn't register the app (HTTP 400). Enter a client ID from the server's "
         "maker, or "
         "paste an access token.",
         ""},
        {"registration without a client id",
         {refused_mcp, with_registration,
          route("POST", "/register", R"({"status":200,"body":"{\"client_secret\":\"x\"}"})")},
         "",
         "rejected: The server's registration answer is unreadable.",
         ""},
        {"a secret without an id, and no way to get an id",
         {refused_mcp, metadata("")},
         R"(,"clientSecret":"s")",
         "rejected: This server needs a client ID from its maker. Enter it, or paste an access token "
         "instead.",
         ""},
        {"no sign-in published",
         {refused_mcp},
         "",
         "rejected: This server doesn't say how to sign in. Paste an access token instead.",
         ""},
    };
    auto site = std::make_shared<account::Website>();
    site->origin = "https://accounts.velmoran.test";
    site->service = t_.app().paths().app_id;
    t_.app().manage(site);
    for (const auto& c : cases) {
        // A new peer for each case means that request_to("/register") below can't find the
        // registration of an earlier one.
        serve(c.routes);
        const std::size_t before = opened_count();
        EXPECT_EQ(sign_in(url(), c.more), c.want) << c.name;
        if (c.want != "null") {
            // A refusal must come before the browser is involved. Without the count, last_opened()
            // would just show the address of an earlier case.
            EXPECT_EQ(opened_count(), before) << c.name;
            continue;
        }
        const Authorize a = last_opened();
        EXPECT_EQ(a.value("client_id"), c.client_id) << c.name;
        // The endpoint's own query stays in front; without a scope there is no scope pair.
        EXPECT_TRUE(a.address.starts_with(origin_ + "/authorize?tenant=a&response_type=code&client_id="))
            << a.address;
        EXPECT_EQ(a.address.find("scope="), std::string::npos) << a.address;
        const auto* registration = request_to("/register");
        if (c.client_id == "reg-1") {
            ASSERT_NE(registration, nullptr);
            // The body names the listener's port, so the listener has to be bound before the
            // client is registered.
            EXPECT_EQ(
                registration->body,
                R"({"client_name":"Velmoran","grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://127.0.0.1:)" +
                    std::to_string(a.port) +
                    R"(/callback"],"response_types":["code"],"token_endpoint_auth_method":"none"})");
            EXPECT_EQ(registration->header("Content-Type"), "application/json");
        } else {
            // These servers offer registration as well, so the absence of a request shows that the
            // other choice really took its place.
            EXPECT_EQ(registration, nullptr) << c.name;
        }
    }
    // Refusals were given as the command's answer, and no accepted sign-in got a callback, so no
    // event is due.
    EXPECT_TRUE(events().empty());
}

TEST_F(ScriptedSignIn, CallbacksTheIssuerAndARefusedToken) {
    // The token endpoint hands out at-1, but /mcp goes on answering 401. That lets the code
    // exchange succeed and the check of the new token fail.
    serve({route("POST", "/mcp", R"({"status":401})"),
           metadata(R"(,"registration_endpoint":"{origin}/register")"),
           route("POST", "/register",
                 R"({"status":201,"body":"{\"client_id\":\"reg-1\",\"client_secret\":\"s-1\"}"})"),
           route("POST", "/token",
                 R"({"status":200,"body":"{\"access_token\":\"at-1\",\"expires_in\":3600}"})")});
    seed(t_, "[]");
    ASSERT_EQ(sign_in(url()), "null");
    const Authorize a = last_opened();
    const std::string state = a.state;
    // Each target has one flaw: no state, a wrong state, an empty code, a code that decodes to a
    // blank or a line break, a code one byte over the accepted 4096, no code at all, or another
    // path. None of them may end the sign-in, so the issuer check below can still use the same
    // listener.
    const std::vector<std::string> strangers{
        "/callback?code=abc",
        "/callback?code=abc&state=other",
        "/callback?code=&state=" + state,
        "/callback?code=a+b&state=" + state,
        "/callback?code=a%0Ab&state=" + state,
        "/callback?code=" + std::string(4097, 'c') + "&state=" + state,
        "/callback?state=" + state,
        "/elsewhere?code=abc&state=" + state,
    };
    for (const auto& target : strangers)
        EXPECT_EQ(visit(a.port, target), kNotFound) << target;
    EXPECT_TRUE(events().empty());

    // Another issuer is refused even with a good code.
    EXPECT_EQ(visit(a.port, "/callback?code=abc&iss=http%3A%2F%2Fevil.test%2F&state=" + state),
              failure("The sign-in answer came from a different server."));
    // The browser page shows the bare reason, while the event puts "The server didn't allow the
    // sign-in: " in front. For the refused token further down, both carry the same text.
    auto all = wait_events(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(
        all[0],
        R"(connector-connect-error {"error":"The server didn't allow the sign-in: The sign-in answer came from a different server.","id":"custom"})");

    // No "iss" passes; the code of 4096 bytes is redeemed with the secret, and the server still refuses
    // the new token: nothing is kept.
    ASSERT_EQ(sign_in(url()), "null");
    const Authorize b = last_opened();
    // The longest code that is accepted; the list above holds one of 4097 bytes that isn't.
    const std::string code(4096, 'k');
    EXPECT_EQ(visit(b.port, "/callback?code=" + code + "&state=" + b.state),
              failure("The app's access was refused. Reconnect it in Settings → Connectors."));
    // Events add up over the test, so the second failure is waited for as number two.
    all = wait_events(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(
        all[1],
        R"(connector-connect-error {"error":"The app's access was refused. Reconnect it in Settings → Connectors.","id":"custom"})");
    const auto* token = request_to("/token");
    ASSERT_NE(token, nullptr);
    // The verifier differs from run to run, so it is copied out of the body itself: 14 characters
    // for "code_verifier=", then 43, the shortest length RFC 7636 allows. This still checks its
    // length and place, because a longer or shorter one would push "&client_id=" out of line.
    EXPECT_EQ(token->body,
              "grant_type=authorization_code&code=" + code + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                  std::to_string(b.port) + "%2Fcallback&code_verifier=" +
                  token->body.substr(token->body.find("code_verifier=") + 14, 43) +
                  "&client_id=reg-1&resource=" + url::form_encode_component(url()) + "&client_secret=s-1");
    // A token that was issued but then refused must leave no result behind that an add could pick
    // up.
    EXPECT_EQ(t_.invoke("connector_add_custom", R"({"name":"X","url":)" + json_text(url()) + "}"),
              "rejected: Check the address again first.");
    EXPECT_EQ(focused(), 0);
}

// Follows the listener's port through each way a sign-in can end without a callback: cancelled,
// replaced, timed out, or with no browser. No token route is scripted, since no code is redeemed.
TEST_F(ScriptedSignIn, CancelsAndASecondSignIn) {
    serve({route("POST", "/mcp", R"({"status":401})"),
           metadata(R"(,"registration_endpoint":"{origin}/register")"),
           route("POST", "/register", R"({"status":201,"body":"{\"client_id\":\"reg-1\"}"})")});
    ASSERT_EQ(sign_in(url()), "null");
    const Authorize a = last_opened();
    EXPECT_EQ(t_.invoke("connector_cancel_connect"), "null");
    EXPECT_TRUE(refused(a.port));

    // A second sign-in whose discovery fails leaves the first one waiting; one that finds the sign-in
    // ends it.
    ASSERT_EQ(sign_in(url()), "null");
    const Authorize b = last_opened();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/mcp";
    EXPECT_EQ(sign_in(nowhere),
              "rejected: Couldn't reach the server: the server refused the connection (is it running?).");
    // An ordinary "not found" is the proof here: a listener that had been closed would give
    // "[refused]".
    EXPECT_EQ(visit(b.port, "/favicon.ico"), kNotFound);
    ASSERT_EQ(sign_in(url()), "null");
    EXPECT_TRUE(refused(b.port));

    // Five minutes without the browser: the time-out, no page, and the port closes.
    ASSERT_EQ(sign_in(url()), "null");
    const Authorize c = last_opened();
    // The clock may move on only when the sign-in is already sleeping on its deadline. If it moved
    // earlier, the sleep could start from the later time and the time-out would not come.
    ASSERT_TRUE(clock_->wait_for_sleep(oauth::kBrowserDeadline, testing::kWaitLimit));
    clock_->advance(oauth::kBrowserDeadline);
    const auto all = wait_events(1);
    // One event in all, so neither the cancelled sign-in nor the replaced one reported an error.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(
        all[0],
        R"(connector-connect-error {"error":"Signing in timed out. Start again when you are ready.","id":"custom"})");
    EXPECT_TRUE(refused(c.port));

    // A browser that can't be opened ends the sign-in it started.
    refuse_open_ = true;
    EXPECT_EQ(sign_in(url()), "rejected: Could not open the browser: no browser here");
    // The address was recorded before the opener failed, which is how the port of this sign-in is
    // known.
    EXPECT_TRUE(refused(last_opened().port));
    // Still just the time-out: the failed opening is reported in the command's answer and not by
    // an event as well.
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace velmoran::connectors_test
