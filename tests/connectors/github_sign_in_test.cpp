// The GitHub browser sign-in through `connector_connect`: a scripted browser behind the app's opener
// reads the authorize address and plays GitHub back to the loopback listener, while the scripted peer
// plays the account website's exchange and GitHub's user; the deadline passes on the manual clock.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/github_peer.h"
#include "connectors/github_sign_in.h"
#include "lib/deep_link.h"
#include "oauth/loopback.h"
#include "oauth/support.h"
#include "url/form.h"

namespace velmoran::connectors_test {
namespace {

using oauth::testing::Browser;
using oauth::testing::browser_request;
using oauth::testing::kNotFound;
using oauth::testing::page_answer;

// The script matches method and path, not host, so this website route and GitHub's "/user" can
// live on the same peer.
constexpr std::string_view kTokenRoute = "/api/account/connectors/github/token";
constexpr std::string_view kOctoUser = R"({"login":"octo","name":"Octo Cat"})";
// The lifetime of 28800 seconds is relative; the app adds it to the manual clock's time before
// storing it.
constexpr std::string_view kSwapped =
    R"({"accessToken":"gho_new","refreshToken":"ghr_new","expiresIn":28800})";

// What the authorize address told the browser.
struct Authorize {
    std::string address;
    url::FormPairs pairs;
    // Stays 0 when start() did not see exactly one new address, which the tests catch before they
    // go on.
    std::uint16_t port = 0;
    std::string state;
};

// Fixture that plays the browser by hand: the opener only records the address, and nothing reaches
// the loopback listener until a test calls visit().
class BrowserSignIn : public GitHubPeers {
protected:
    void SetUp() override {
        GitHubPeers::SetUp();
        // The skip in the base method returns only from that method, so this one has to stop by
        // itself before it touches the app.
        if (IsSkipped()) return;
        // The address is recorded before the refusal, so a test with refuse_open_ can still read
        // the port out of it.
        t_.app().plugins().set_opener([this](const std::string& address) -> Result<void> {
            const std::lock_guard lock(mutex_);
            opened_.push_back(address);
            if (refuse_open_) return fail("no browser here");
            return {};
        });
        lib::set_focus_main_window([this](std::string) {
            const std::lock_guard lock(mutex_);
            ++focused_;
        });
    }
    // The hook is set through a free function and captures this fixture, so it has to be cleared
    // before the fixture is destroyed.
    void TearDown() override { lib::set_focus_main_window({}); }

    // Answers are used in order: one swap for each exchange and one user for each token that came
    // out of an exchange.
    void serve_github(const std::vector<std::string>& swaps,
                      const std::vector<std::string>& users = {answer(200, kOctoUser)}) {
        serve({route("POST", kTokenRoute, swaps), route("GET", "/user", users)});
    }

    // Starts a sign-in and waits until its task waits for the browser (its deadline sleeps on the clock).
    Authorize start() {
        // Tests call start() several times, so the new address is recognised by the count growing
        // by one.
        const std::size_t opened_before = opened().size();
        EXPECT_EQ(t_.invoke("connector_connect", R"({"id":"github"})"), "null");
        // A test may advance the clock right after start(). The sleep has to be registered by
        // then, or the deadline would be counted from the already advanced time.
        EXPECT_TRUE(clock_->wait_for_sleep(oauth::kBrowserDeadline, testing::kWaitLimit));
        auto all = opened();
        Authorize out;
        if (all.size() != opened_before + 1) return out;
        out.address = all.back();
        const auto query = out.address.find('?');
        // Without a "?" find gives npos, and npos + 1 wraps to 0, so the whole address would be
        // decoded instead of throwing.
        out.pairs = url::form_decode(out.address.substr(query + 1));
        for (const auto& [name, value] : out.pairs) {
            if (name == "state") out.state = value;
            if (name == "redirect_uri") out.port = static_cast<std::uint16_t>(std::stoi(value.substr(17)));
        }
        return out;
    }

    // One browser request to the listener; what it answered, or "[refused]".
    static std::string visit(std::uint16_t port, std::string_view target) {
        // Each visit is a connection of its own, read until the listener closes it. A failed
        // connect of whatever kind gives "[refused]".
        Browser browser = Browser::connect(port);
        if (browser.connect_error() != 0) return "[refused]";
        browser.send(browser_request(target));
        return browser.read_to_end();
    }
    // The listener may close a little after the command or event that ends the sign-in, so this
    // retries. Only ECONNREFUSED counts here; another connect error does not prove the port
    // closed.
    static bool refused(std::uint16_t port) {
        return eventually([&] { return Browser::connect(port).connect_error() == ECONNREFUSED; });
    }

    // Hands out a copy made under the lock, so that callers can walk it while the opener may add
    // to the original.
    std::vector<std::string> opened() {
        const std::lock_guard lock(mutex_);
        return opened_;
    }
    int focused() {
        const std::lock_guard lock(mutex_);
        return focused_;
    }
    // The connector events so far, "name payload" each.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // Other events of the app are left out, so that the counts in the tests are of connector
        // events alone.
        for (const auto& e : t_.capture().events())
            if (e.name.starts_with("connector-")) out.push_back(e.name + " " + e.payload);
        return out;
    }
    std::vector<std::string> wait_connector_events(std::size_t count) {
        // The result of the wait is dropped: when it runs out the caller gets the shorter list,
        // and its own check of the size or content fails.
        eventually([&] { return events().size() >= count; });
        return events();
    }
    // The expected page is built with the app's own page function. These tests therefore check
    // which page was chosen and its words, while the golden file in the first test holds the
    // markup itself.
    std::string page(const oauth::ResultPage& page) {
        return page_answer(oauth::sign_in_result_page(page, "velmoran-test"));
    }
    std::string failure(std::string detail) {
        return page({"GitHub wasn't connected", std::move(detail), std::nullopt, false});
    }

    // Guards opened_ and focused_, which the app's callbacks write while the test may be reading.
    std::mutex mutex_;
    std::vector<std::string> opened_;
    bool refuse_open_ = false;
    int focused_ = 0;
};

TEST_F(BrowserSignIn, FromTheAuthorizePageToTheStoredConnection) {
    serve_github({answer(200, kSwapped)});
    sign_in_account();
    // An older record of the same account with three choices set. The new sign-in must keep
    // readOnly and offTools, drop allowRisky and replace the time 5.
    constexpr std::string_view kOld =
        R"({"id":"github","account":"octo","connectedAt":5,"allowRisky":true,"readOnly":true,"offTools":["create_issue"]})";
    seed(t_, list_of({kOld, kCustom}));
    const Authorize a = start();
    ASSERT_NE(a.port, 0);

    // The seven pairs, in order, with the redirect's ":" and "/" escaped and the scope as GitHub reads it.
    std::string challenge;
    // The challenge differs from one sign-in to the next, so it is taken from the address here and
    // proved against the verifier further down.
    for (const auto& [name, value] : a.pairs)
        if (name == "code_challenge") challenge = value;
    EXPECT_EQ(a.address,
              "https://github.com/login/oauth/"
              "authorize?client_id=Kd7wQp2Xn9VtRm4Hy6Ze&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                  std::to_string(a.port) + "%2Fcallback&scope=repo+read%3Aorg+workflow&state=" + a.state +
                  "&code_challenge=" + challenge + "&code_challenge_method=S256&prompt=select_account");
    // An S256 challenge is a 32-byte hash in base64url without padding: 256 bits at 6 bits a
    // character make 43 characters. The state has the same length.
    EXPECT_EQ(a.state.size(), 43u);
    EXPECT_EQ(challenge.size(), 43u);

    // Everything that is not this sign-in's callback is not found, and the sign-in waits on.
    const std::string code256(256, 'c');
    // Each target breaks one rule: another path, a wrong, missing or repeated state, or a code
    // that is absent, empty, 257 characters long or holds a character outside the allowed set ("."
    // or the "+" that "%2B" decodes to).
    const std::vector<std::string> strangers{"/favicon.ico",
                                             "/callback?code=abc&state=wrong",
                                             "/callback?code=abc",
                                             "/callback?code=" + code256 + "c&state=" + a.state,
                                             "/callback?code=&state=" + a.state,
                                             "/callback?code=a.b&state=" + a.state,
                                             "/callback?code=a%2Bb&state=" + a.state,
                                             "/callback?state=" + a.state,
                                             "/callback?code=abc&state=" + a.state + "&state=" + a.state,
                                             "/other?code=abc&state=" + a.state};
    for (const std::string& target : strangers)
        EXPECT_EQ(visit(a.port, target), kNotFound) << target;
    // An event would mean that one of the strangers had ended the sign-in.
    EXPECT_TRUE(events().empty());

    // The success page, byte for byte as its golden file (the chip is "@octo").
    const std::string golden = oauth::testing::read_fixture("github_connected.html");
    ASSERT_FALSE(golden.empty());
    // The code has 256 characters, the longest accepted; one more was refused above. The listener
    // must still be open after all the strangers.
    EXPECT_EQ(visit(a.port, "/callback?code=" + code256 + "&state=" + a.state), page_answer(golden));
    const auto all = wait_connector_events(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(
        all[0],
        R"(connector-connected {"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000})");
    // Focus, keychain and store are read without another wait, so the test relies on all three
    // being done by the time the event is seen.
    EXPECT_EQ(focused(), 1);
    // The expiry is the clock's time plus the lifetime: 1700000000 + 28800 = 1700028800.
    EXPECT_EQ(secret("github", "octo"), R"({"access":"gho_new","refresh":"ghr_new","expiresAt":1700028800})");
    // The record is replaced, not doubled, and the new one goes to the end of the list, after the
    // custom connector that used to follow it.
    EXPECT_EQ(
        stored(t_),
        list_of(
            {kCustom,
             R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000,"readOnly":true,"offTools":["create_issue"]})"}));
    EXPECT_TRUE(refused(a.port));

    // The exchange carried the verifier behind the challenge, and the user request the new token.
    const auto sent = requests();
    // Exactly the exchange and the user read: none of the strangers' codes was sent on.
    ASSERT_EQ(sent.size(), 2u);
    auto body = json::parse(sent[0].body);
    ASSERT_TRUE(body);
    const std::string verifier = body->get("codeVerifier")->as_string();
    // Only the hash went through the browser. The verifier appears first in the exchange, and
    // hashing it must give the challenge from the address.
    EXPECT_EQ(oauth::pkce_challenge(verifier), challenge);
    // The comparison covers the whole body, so the key order matters. The redirect must be the one
    // from the authorize address, port included.
    EXPECT_EQ(sent[0].body, R"({"code":")" + code256 + R"(","codeVerifier":")" + verifier +
                                R"(","grant":"code","redirectUri":"http://127.0.0.1:)" +
                                std::to_string(a.port) + R"(/callback"})");
    // The website is authorised by the device token that sign_in_account() saved, not by anything
    // from GitHub.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer device-1");
    EXPECT_EQ(sent[1].target, "/user");
    // One peer plays both hosts, so the Host header is what tells a request to GitHub from one to
    // the website.
    EXPECT_EQ(sent[1].header("Host"), kApiHost);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer gho_new");
}

TEST_F(BrowserSignIn, RefusalsAndFailedExchangesEndWithAPageAndAnEvent) {
    // The first three cases never reach the exchange. "abc" takes the 429, "def" the 200 and the
    // user "mona", and "ghi" the 403, so a change in the order of the cases needs the same change
    // here.
    serve_github({answer(429, R"({"error":"slow"})"), answer(200, kSwapped),
                  answer(403, R"({"error":"GitHub is not linked to this account."})")},
                 {answer(200, R"({"login":"mona","name":"  "})"), answer(401)});
    sign_in_account();
    struct Case {
        std::string query;  // after "state={state}&"
        std::string page;
        std::string event;
    };
    // A denial's page shows the description, or the error code when there is none, with a "."
    // added; an empty description leaves just the ".". The event keeps one fixed sentence. For a
    // failed exchange a 429 gets the app's own words, while the 403 passes on the website's
    // "error" text.
    const Case cases[] = {
        {"error=access_denied", failure("access_denied."),
         R"(connector-connect-error {"error":"GitHub access wasn't allowed.","id":"github"})"},
        {"error=access_denied&error_description=The+user+said+no", failure("The user said no."),
         R"(connector-connect-error {"error":"GitHub access wasn't allowed.","id":"github"})"},
        {"error=access_denied&error_description=", failure("."),
         R"(connector-connect-error {"error":"GitHub access wasn't allowed.","id":"github"})"},
        {"code=abc&error=x", failure("Too many attempts. Wait a minute and try again."),
         R"(connector-connect-error {"error":"Too many attempts. Wait a minute and try again.","id":"github"})"},
        {"code=def",
         page({"GitHub is connected",
               "Velmoran can now use your GitHub repositories, issues and pull requests.", "mona", true}),
         R"(connector-connected {"id":"github","account":"mona","connectedAt":1700000000})"},
        {"code=ghi", failure("GitHub is not linked to this account."),
         R"(connector-connect-error {"error":"GitHub is not linked to this account.","id":"github"})"},
    };
    std::size_t count = 0;
    for (const Case& c : cases) {
        const Authorize a = start();
        ASSERT_NE(a.port, 0);
        EXPECT_EQ(visit(a.port, "/callback?state=" + a.state + "&" + c.query), c.page) << c.query;
        // Events are not cleared between cases, so the expected number is a running total and the
        // newest is the last.
        const auto all = wait_connector_events(++count);
        ASSERT_EQ(all.size(), count) << c.query;
        EXPECT_EQ(all.back(), c.event) << c.query;
    }
    // Of the six sign-ins only the one that connected brings the window forward.
    EXPECT_EQ(focused(), 1);
    // The blank name is left out; the exchange of "abc" was the code's, not the error's.
    EXPECT_NE(requests()[0].body.find(R"("code":"abc")"), std::string::npos) << requests()[0].body;
    EXPECT_EQ(stored(t_), list_of({R"({"id":"github","account":"mona","connectedAt":1700000000})"}));
}

// The exchange succeeds and the profile request fails, so there is a valid-looking token but no
// account to store it under.
TEST_F(BrowserSignIn, AFailedUserReadKeepsNothingButSaysWhy) {
    serve_github({answer(200, R"({"accessToken":"gho_x"})")}, {answer(401)});
    sign_in_account();
    const Authorize a = start();
    EXPECT_EQ(visit(a.port, "/callback?code=abc&state=" + a.state),
              failure("GitHub didn't accept the new sign-in (HTTP 401)."));
    EXPECT_EQ(
        wait_connector_events(1),
        std::vector<std::string>{
            R"(connector-connect-error {"error":"GitHub didn't accept the new sign-in (HTTP 401).","id":"github"})"});
    EXPECT_EQ(stored(t_), "<none>");
    EXPECT_EQ(focused(), 0);
}

TEST_F(BrowserSignIn, ANewSignInOrACancelEndsTheWaitingOneSilently) {
    serve_github({answer(200, kSwapped)});
    sign_in_account();
    const Authorize first = start();
    ASSERT_NE(first.port, 0);
    const Authorize second = start();
    ASSERT_NE(second.port, 0);
    // Starting the second sign-in is enough to close the first one's listener; no cancel is
    // needed.
    EXPECT_TRUE(refused(first.port));
    // With a state of its own, the second sign-in cannot be finished by a callback meant for the
    // first.
    EXPECT_NE(first.state, second.state);

    // An unknown connector and a signed-out account leave the waiting sign-in alone.
    EXPECT_EQ(t_.invoke("connector_connect", R"({"id":"slack"})"), "rejected: Unknown connector: slack");
    // Signing out now makes the next connect fail its account check, which must come before the
    // waiting sign-in is replaced.
    ASSERT_TRUE(account::remove_device_token(site_));
    EXPECT_EQ(t_.invoke("connector_connect", R"({"id":"github"})"),
              "rejected: Sign in to your account first (Settings → Account).");
    // An answer, even "not found", shows that the second listener is still there after both
    // refusals.
    EXPECT_EQ(visit(second.port, "/favicon.ico"), kNotFound);

    EXPECT_EQ(t_.invoke("connector_cancel_connect"), "null");
    EXPECT_TRUE(refused(second.port));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(requests().empty());
    // Only the two real starts opened a browser; the rejected commands stopped before that step.
    EXPECT_EQ(opened().size(), 2u);
}

TEST_F(BrowserSignIn, TheDeadlineEndsTheWaitAndClosesThePort) {
    serve_github({answer(200, kSwapped)});
    sign_in_account();
    const Authorize a = start();
    ASSERT_NE(a.port, 0);
    // One millisecond short of the deadline the listener must still answer. The last millisecond
    // alone then ends the wait, which fixes the limit exactly.
    clock_->advance(oauth::kBrowserDeadline - std::chrono::milliseconds(1));
    EXPECT_EQ(visit(a.port, "/favicon.ico"), kNotFound);
    EXPECT_TRUE(events().empty());
    clock_->advance(std::chrono::milliseconds(1));
    // The sign-in's task wakes after advance() and reports by itself, hence the wait for the
    // event.
    EXPECT_EQ(
        wait_connector_events(1),
        std::vector<std::string>{
            R"(connector-connect-error {"error":"Connecting GitHub timed out. Start again when you are ready.","id":"github"})"});
    EXPECT_TRUE(refused(a.port));
}

TEST_F(BrowserSignIn, ABrowserThatCannotOpenEndsTheSignInWithoutAnEvent) {
    serve_github({answer(200, kSwapped)});
    sign_in_account();
    // Set before the command runs. start() is no use here, as it expects a "null" reply and a
    // sleeping deadline.
    refuse_open_ = true;
    EXPECT_EQ(t_.invoke("connector_connect", R"({"id":"github"})"),
              "rejected: Could not open the browser: no browser here");
    const auto all = opened();
    ASSERT_EQ(all.size(), 1u);
    const auto pairs = url::form_decode(all[0].substr(all[0].find('?') + 1));
    // The redirect is the second of the seven pairs, and its port again follows 17 characters.
    const auto port = static_cast<std::uint16_t>(std::stoi(pairs[1].second.substr(17)));
    EXPECT_TRUE(refused(port));
    // Passing the whole deadline shows that no timer was left behind to report a timeout for a
    // sign-in that has already failed.
    clock_->advance(oauth::kBrowserDeadline);
    EXPECT_TRUE(events().empty());
}

// A plain test of the parser alone: it needs neither the peer nor the keyring, so it runs even
// where the fixtures skip.
TEST(GitHubCallback, TheCallbackTest) {
    using Kind = connectors::CallbackOutcome::Kind;
    const std::string s = "S";
    struct Case {
        std::string target;
        std::string want;  // "code:..." / "denied:..." / "none"
    };
    // The path must be "/callback" exactly and the state equal after decoding, so "S%20" fails as
    // "S ". A valid code wins over an error beside it, but a malformed one makes the whole query
    // nothing, not a denial. A description without an error is nothing either.
    const Case cases[] = {
        {"/callback?state=S&code=Ab-_09", "code:Ab-_09"},
        {"/callback?code=abc&state=S&error=x", "code:abc"},
        {"/callback?code=a.b&state=S&error=x", "none"},
        {"/callback?state=S&error=access_denied", "denied:access_denied"},
        {"/callback?state=S&error=e&error_description=Why+not%3F", "denied:Why not?"},
        {"/callback?state=S&error_description=only", "none"},
        {"/callback?state=s&code=abc", "none"},
        {"/callback?state=S%20&code=abc", "none"},
        {"/callback/?state=S&code=abc", "none"},
        {"/callback?state=S&code=abc#x", "none"},
        {"/callback?state=S&code=abc&code=abd", "none"},
        {"/callback?state=S&code=%E2%82%AC", "none"},
    };
    for (const Case& c : cases) {
        auto outcome = connectors::read_callback_query(c.target, s);
        std::string got = "none";
        if (outcome) got = (outcome->kind == Kind::Code ? "code:" : "denied:") + outcome->text;
        EXPECT_EQ(got, c.want) << c.target;
    }
}

}  // namespace
}  // namespace velmoran::connectors_test
