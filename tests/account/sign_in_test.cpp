// Desktop sign-in on the headless app against the account website fake: the browser's road and the
// pasted code, on a manual clock so that the 30 s hint, the 300 s deadline and the retry's pause take
// no real time.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "account/sign_in.h"
#include "http/support.h"
#include "keychain/keychain.h"
#include "lib/deep_link.h"
#include "lib/shutdown.h"
#include "oauth/support.h"
#include "support/account_site.h"
#include "support/test_app.h"

namespace velmoran::account {
namespace {

namespace fs = std::filesystem;
using oauth::testing::Browser;
using oauth::testing::browser_request;

// Compared with the event's payload as text, so its key order and spacing must match what the app
// writes.
constexpr std::string_view kProfile =
    R"({"user":{"id":"u_1","name":"Ada Lovelace","email":"ada@example.test"},"plan":{"id":"pro","name":"Pro","status":"active"}})";

struct Callback {
    // Stays 0 when the sign-in page gave no redirect, which tests can check before they connect.
    std::uint16_t port = 0;
    std::string target;   // "/callback?code=...&state=..."
    std::string address;  // the whole address, as the browser's address bar shows it
};

// A test drives the app, the fake website and a scripted browser together: start begins a sign-in,
// sign_in_page plays the website's page, and come_back returns to the app's listener. Time moves
// only when the test advances the clock, so waits for sleepers and events take the place of
// delays.
class SignIn : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, and options() reads clock_. The
    // clock must therefore stay declared before app_, or the app would be given an empty pointer.
    SignIn() : clock_(std::make_shared<framework::ManualClock>()), app_(options()) {}

    testing::TestApp::Options options() {
        testing::TestApp::Options o;
        o.clock = clock_;
        return o;
    }

    void SetUp() override {
        // A token left in the keychain would make account_start_login refuse, because the app
        // would count as already connected.
        ASSERT_TRUE(keychain::delete_secret(service(), kDeviceTokenEntry));
        site_ = testing::AccountSite::start();
        app_.app().manage(std::make_shared<Website>(site_->website(service())));
        // The opener notes the address instead of showing it in a real browser; sign_in_page
        // fetches that address later.
        app_.app().plugins().set_opener([this](const std::string& url) -> Result<void> {
            const std::lock_guard lock(mutex_);
            opened_.push_back(url);
            return {};
        });
        // This hook is set through a free function and captures the fixture, so TearDown has to
        // replace it before the fixture is destroyed.
        lib::set_focus_main_window([this](std::string) {
            const std::lock_guard lock(mutex_);
            ++focused_;
        });
    }
    void TearDown() override { lib::set_focus_main_window({}); }

    std::string service() { return app_.app().paths().app_id; }
    // A failed read and a missing entry both give nullopt, so a test cannot tell them apart here.
    std::optional<std::string> stored_token() {
        auto token = keychain::read_secret(service(), kDeviceTokenEntry);
        return token ? std::optional<std::string>(*token) : std::nullopt;
    }
    int focused() {
        const std::lock_guard lock(mutex_);
        return focused_;
    }
    // Returns a copy made under the lock, and an empty text when nothing has been opened, so the
    // caller holds no reference into a list that may still grow.
    std::string last_opened() {
        const std::lock_guard lock(mutex_);
        return opened_.empty() ? std::string() : opened_.back();
    }

    // Starts a sign-in and waits until it sleeps on the clock: the browser's deadline and the hint. One
    // that replaces a waiting sign-in ends the earlier one's deadline sleep, while the earlier hint
    // sleeps on (it wakes and says nothing): one sleep more than the new sign-in's two.
    void start(bool replacing = false) {
        // A first start goes from 0 sleepers to 2. When a waiting sign-in is replaced there are 2
        // before, one of which ends, so the count to wait for is 2 - 1 + 2 = 3.
        const std::size_t before = replacing ? clock_->sleepers() - 1 : clock_->sleepers();
        ASSERT_EQ(app_.invoke("account_start_login"), "null");
        ASSERT_TRUE(clock_->wait_for_sleepers(before + 2, testing::kWaitLimit));
    }

    // The scripted browser at the website's sign-in page: where the website sends it back to.
    Callback sign_in_page() {
        const Website site = site_->website(service());
        auto client = http_client(site);
        http::Request request;
        request.url = last_opened();
        // The client and this request both come from the same Website that the app was given, so
        // the scripted browser reaches the same fake.
        request.pins = site.pins;
        auto answer = testing::run((*client)->fetch(std::move(request)));
        Callback out;
        // An answer other than a 302 gives the empty Callback, and its port of 0 makes the
        // caller's check fail.
        if (!answer || answer->head.status != 302) return out;
        out.address = std::string(answer->head.header("Location").value_or(""));
        const std::string prefix = "http://127.0.0.1:";
        const auto path = out.address.find('/', prefix.size());
        out.port =
            static_cast<std::uint16_t>(std::stoi(out.address.substr(prefix.size(), path - prefix.size())));
        out.target = out.address.substr(path);
        return out;
    }

    // The browser follows the redirect to the listener; gives what the listener answered.
    static std::string come_back(const Callback& callback) {
        Browser browser = Browser::connect(callback.port);
        if (browser.connect_error() != 0) return "[refused]";
        browser.send(browser_request(callback.target));
        // Reads until the other side closes, so the call blocks for as long as the app holds back
        // its answer. Tests that need this wait run it on a thread of its own.
        return browser.read_to_end();
    }

    // Payloads are JSON text: an event without data gives null, and a message keeps its quotes.
    std::vector<std::string> events_named(std::string_view name) {
        std::vector<std::string> out;
        for (const auto& event : app_.capture().events())
            if (event.name == name) out.push_back(event.payload);
        return out;
    }

    // Each match adds 1. The method has to be checked too, because revoking uses the same path
    // with DELETE.
    std::size_t exchanges() {
        std::size_t count = 0;
        for (const auto& request : site_->requests())
            count += request.method == "POST" && request.target == "/api/account/device-token";
        return count;
    }

    std::shared_ptr<framework::ManualClock> clock_;
    testing::TestApp app_;
    std::unique_ptr<testing::AccountSite> site_;
    // Guards opened_ and focused_, which the app's callbacks change while the test's thread reads
    // them.
    std::mutex mutex_;
    std::vector<std::string> opened_;
    int focused_ = 0;
};

TEST_F(SignIn, ByTheBrowser) {
    start();
    const auto requests = site_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/account/desktop-auth-request");
    // No device has a token before sign-in, so the first request must go out without a credential.
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_TRUE(last_opened().starts_with("https://accounts.velmoran.test/auth/desktop?state="))
        << last_opened();

    const Callback callback = sign_in_page();
    ASSERT_NE(callback.port, 0);
    EXPECT_EQ(come_back(callback),
              "HTTP/1.1 303 See Other\r\n"
              "Location: https://accounts.velmoran.test/auth/desktop/complete?result=connected\r\n"
              "Content-Length: 0\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
              "close\r\n\r\n");
    // The browser's answer and the event are separate results, so having read the redirect does
    // not prove that the event is there yet.
    ASSERT_TRUE(app_.capture().wait_events(1, testing::kWaitLimit));
    EXPECT_EQ(events_named("account-signed-in"), std::vector<std::string>{std::string(kProfile)});
    // One event in all rules out a paste hint or an error beside the success.
    EXPECT_EQ(app_.capture().events().size(), 1u);
    EXPECT_EQ(exchanges(), 1u);
    EXPECT_EQ(focused(), 1);

    // The token is in the credential store and nowhere else.
    const auto tokens = site_->tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(stored_token(), tokens[0]);
    // Every regular file in the data and log folders is read as raw bytes and searched for the
    // token, so a token written into a log or a cache would be found. A folder that was never
    // created has nothing to search.
    for (const auto& folder : {app_.app().paths().data_dir, app_.app().paths().log_dir}) {
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str().find(tokens[0]), std::string::npos) << entry.path();
        }
    }
    // The events go to the frontend, which must not receive the token either.
    for (const auto& event : app_.capture().events())
        EXPECT_EQ(event.payload.find(tokens[0]), std::string::npos) << event.name;

    // The refusal rests on the token just stored; it is what ends a second sign-in before the
    // website is asked.
    EXPECT_EQ(app_.invoke_error("account_start_login"),
              "This app is already connected to an account. Sign out first to connect another account.");
}

TEST_F(SignIn, ALockedKeychainRevokesTheNewTokenAndFails) {
    start();
    // The page is visited before the keychain is locked, so the lock is met only when the new
    // token is to be saved.
    const Callback callback = sign_in_page();
    // Each test has a keyring session of its own, so the lock ends with this test: unlocking again
    // would need a prompt, and there is no prompter here.
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null"),
              0);

    // The browser hears "failed" although the exchange itself succeeded: its answer waits for the
    // save, so it never claims a connection that the app could not keep.
    EXPECT_EQ(come_back(callback),
              "HTTP/1.1 303 See Other\r\n"
              "Location: https://accounts.velmoran.test/auth/desktop/complete?result=failed\r\n"
              "Content-Length: 0\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
              "close\r\n\r\n");
    ASSERT_TRUE(app_.capture().wait_events(1, testing::kWaitLimit));
    EXPECT_EQ(events_named("account-login-error"),
              std::vector<std::string>{"\"Could not save the account token in the system keychain: Couldn't "
                                       "access platform storage: Cannot create an item in a locked "
                                       "collection\""});
    EXPECT_EQ(app_.capture().events().size(), 1u);
    // The window comes to the front on success only.
    EXPECT_EQ(focused(), 0);
    EXPECT_EQ(exchanges(), 1u);

    // The token the exchange issued was handed back with itself as the bearer, so the website no
    // longer knows any token for this device.
    std::vector<std::string> revoked;
    // The DELETE is picked out by method and path, since the exchange's POST went to the same
    // path.
    for (const auto& request : site_->requests())
        if (request.method == "DELETE" && request.target == "/api/account/device-token")
            revoked.push_back(std::string(request.header("Authorization").value_or("")));
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_TRUE(revoked[0].starts_with("Bearer dt_")) << revoked[0];
    EXPECT_TRUE(site_->tokens().empty());
    // The failed attempt keeps its slot until cancelled, as after a time-out.
    EXPECT_EQ(app_.invoke_error("account_submit_login_code", R"({"code":")" + callback.address + R"("})"),
              "Sign-in is already finishing.");
}

TEST_F(SignIn, TimesOutThenPastesAreRefusedUntilCancelled) {
    start();
    // The two steps add up to the deadline: 30 s wakes the hint, and 270 s more make 300.
    // Advancing in one step would not show that the hint comes first.
    clock_->advance(std::chrono::seconds(30));
    ASSERT_TRUE(app_.capture().wait_events(1, testing::kWaitLimit));
    EXPECT_EQ(events_named("account-login-paste"), std::vector<std::string>{"null"});
    clock_->advance(std::chrono::seconds(270));
    ASSERT_TRUE(app_.capture().wait_events(2, testing::kWaitLimit));
    EXPECT_EQ(events_named("account-login-error"),
              std::vector<std::string>{R"("Sign-in timed out. Start again when you are ready.")"});

    // The website still gives out a return address after the time-out; only the app has stopped
    // listening. Pasting that address fails as well, because the timed-out attempt holds its slot.
    const Callback callback = sign_in_page();
    EXPECT_EQ(come_back(callback), "[refused]") << "the listener closed with the wait";
    EXPECT_EQ(app_.invoke_error("account_submit_login_code", R"({"code":")" + callback.address + R"("})"),
              "Sign-in is already finishing.");
    // Cancelling frees the slot, and the answer to a paste changes from "already finishing" to
    // "isn't waiting".
    EXPECT_EQ(app_.invoke("account_cancel_login"), "null");
    EXPECT_EQ(app_.invoke_error("account_submit_login_code", R"({"code":"x"})"),
              "Sign-in isn't waiting. Start it again from the app.");
    EXPECT_EQ(exchanges(), 0u);
}

TEST_F(SignIn, NoHintAfterACancel) {
    start();
    EXPECT_EQ(app_.invoke("account_cancel_login"), "null");
    // 300 s pass the first sign-in's 30 s hint, so its leftover sleep ends here. The next start
    // therefore finds no old sleeper and needs no `replacing`.
    clock_->advance(std::chrono::seconds(300));
    // A second sign-in's hint is the only one; the first one's woke before it and said nothing.
    start();
    clock_->advance(std::chrono::seconds(30));
    ASSERT_TRUE(app_.capture().wait_events(1, testing::kWaitLimit));
    // Counting all events, and not just the hints, would also reveal an error reported for the
    // cancelled sign-in.
    EXPECT_EQ(app_.capture().events().size(), 1u);
    EXPECT_EQ(events_named("account-login-paste").size(), 1u);
}

TEST_F(SignIn, PastedAddressFinishesAndClosesTheListener) {
    start();
    const Callback callback = sign_in_page();
    // The address has blanks before it and a newline after it, as copying can leave; the \n is a
    // JSON escape that becomes a real newline when the argument is read.
    EXPECT_EQ(app_.invoke("account_submit_login_code", R"({"code":"  )" + callback.address + R"(\n"})"),
              "null");
    // No wait is needed: the event has been sent by the time the paste command returns.
    EXPECT_EQ(events_named("account-signed-in"), std::vector<std::string>{std::string(kProfile)});
    EXPECT_EQ(focused(), 1);
    // Accepts a refused connection as well as one closed without an answer, since only the missing
    // HTTP answer matters.
    EXPECT_EQ(come_back(callback).find("HTTP/"), std::string::npos) << "a later return gets no answer";
    EXPECT_EQ(exchanges(), 1u);
    EXPECT_EQ(app_.invoke_error("account_submit_login_code", R"({"code":"x"})"),
              "Sign-in isn't waiting. Start it again from the app.");
}

TEST_F(SignIn, PastedTexts) {
    start();
    // The first sign-in's address is taken before it is replaced, to be used twice below: as a
    // late browser return and as a pasted address.
    const Callback older = sign_in_page();
    start(true);  // a second start replaces the first
    EXPECT_EQ(come_back(older).find("HTTP/"), std::string::npos) << "the first listener answers nothing";
    // 43 is the length of a valid code. The cases break one thing at a time: 42 characters are one
    // too few, 42 and a + have the right length but a wrong character, and the address with x=1
    // has a good code but one parameter too many.
    const std::string code43(43, 'A');
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view error;
    };
    const Case cases[] = {
        {"blank", " \t\n", "Paste the sign-in code."},
        {"an older sign-in's address", older.address,
         "That address isn't this sign-in. Copy the address from the browser's address bar and paste it "
         "again."},
        {"a + in the code", std::string(42, 'A') + "+",
         "Paste the sign-in code, or the whole address from the browser's address bar."},
        {"42 characters", std::string(42, 'A'),
         "Paste the sign-in code, or the whole address from the browser's address bar."},
        {"a third parameter", "http://127.0.0.1:1/callback?code=" + code43 + "&state=s&x=1",
         "That address isn't this sign-in. Copy the address from the browser's address bar and paste it "
         "again."},
    };
    // The code goes through the JSON writer because the blank case contains a tab and a newline,
    // which must be escaped inside a JSON string.
    for (const auto& c : cases)
        EXPECT_EQ(app_.invoke_error("account_submit_login_code",
                                    json::to_text(json::Value(json::Object{{"code", c.text}}))),
                  c.error)
            << c.name;
    // Each of these texts is turned down in the app, so no code reaches the website.
    EXPECT_EQ(exchanges(), 0u);
}

TEST_F(SignIn, ExchangeAnswers) {
    start();
    const Callback callback = sign_in_page();
    // The same address serves all the cases: a rejected exchange leaves the sign-in waiting, so it
    // can be pasted again without a new start.
    const std::string paste = json::to_text(json::Value(json::Object{{"code", callback.address}}));
    struct Case {
        std::string_view name;
        std::string_view answers;
        std::string_view result;
        std::size_t tries;
    };
    // A 400 or 403 is final, while no answer, a 500 or an unreadable 201 is tried once more. A 400
    // on the second try gets a different text from a 400 on the first. The success must stay last,
    // because it ends the sign-in that the other cases paste into.
    const Case cases[] = {
        {"403 with a refusal",
         R"([{"status":403,"body":"{\"message\":\"That code belongs to another device.\"}"}])",
         "rejected: That code belongs to another device.", 1},
        {"403 without one", R"([{"status":403,"body":"{}"}])",
         "rejected: The sign-in code expired or was already used. Start sign-in again.", 1},
        {"400 on the first try", R"([{"status":400}])",
         "rejected: The sign-in code expired or was already used. Start sign-in again.", 1},
        {"no answer, then 400", R"([{"garbage":true},{"status":400}])",
         "rejected: Couldn't finish signing in: the address isn't valid.", 2},
        {"500 twice", R"([{"status":500},{"status":500}])",
         "rejected: The account website could not finish sign-in (HTTP 500 Internal Server Error).", 2},
        // Last: a bad 201 body is tried once more, and the second try is the fake's own exchange.
        {"a bad 201 body, then the real answer", R"([{"status":201,"body":"{\"deviceToken\":1}"}])", "null",
         2},
    };
    for (const auto& c : cases) {
        const std::size_t before = exchanges();
        // The hint and the deadline are still asleep from start, so the retry's pause is
        // recognised as one sleeper more than now.
        const std::size_t sleepers = clock_->sleepers();
        site_->script("exchange", c.answers);
        // Started without waiting for the reply: a retry sleeps until this thread advances the
        // clock, so a blocking invoke would never return.
        auto reply = app_.start("account_submit_login_code", framework::Payload::json_text(paste));
        if (c.tries == 2) {
            ASSERT_TRUE(clock_->wait_for_sleepers(sleepers + 1, testing::kWaitLimit)) << c.name;
            // Three cases advance 1 s each, 3 s in all, which stays well below the 30 s of the
            // paste hint.
            clock_->advance(std::chrono::seconds(1));
        }
        EXPECT_EQ(testing::describe(reply.get()), c.result) << c.name;
        // The fake counts across all the cases, so the tries of one case are the difference.
        EXPECT_EQ(exchanges() - before, c.tries) << c.name;
    }
    EXPECT_EQ(events_named("account-signed-in").size(), 1u);
    EXPECT_EQ(stored_token(), site_->tokens().at(0));
}

TEST_F(SignIn, BrowserAndPasteAtOnceExchangeOnce) {
    start();
    const Callback callback = sign_in_page();
    // The fake holds the exchange under this name until the test releases it, then carries it out
    // as usual. That keeps the sign-in half finished for as long as the test needs.
    site_->script("exchange", R"([{"hold":"browser","pass":true}])");
    // The browser gets its answer only after the exchange, so it needs a thread of its own while
    // this one pastes and releases.
    auto browser = std::async(std::launch::async, [&] { return come_back(callback); });
    // Once the exchange is held, the browser has certainly come first, and the paste below cannot
    // win by chance.
    site_->wait_held("browser");
    EXPECT_EQ(app_.invoke_error("account_submit_login_code",
                                json::to_text(json::Value(json::Object{{"code", callback.address}}))),
              "Sign-in is already finishing.");
    site_->release("browser");
    EXPECT_NE(browser.get().find("result=connected"), std::string::npos);
    ASSERT_TRUE(app_.capture().wait_events(1, testing::kWaitLimit));
    EXPECT_EQ(events_named("account-signed-in").size(), 1u);
    EXPECT_EQ(exchanges(), 1u);
}

TEST_F(SignIn, PasteAndBrowserAtOnceExchangeOnce) {
    start();
    const Callback callback = sign_in_page();
    site_->script("exchange", R"([{"hold":"paste","pass":true}])");
    // The paste blocks on the held exchange, so it is started here and its reply collected after
    // the release.
    auto paste = app_.start(
        "account_submit_login_code",
        framework::Payload::json_text(json::to_text(json::Value(json::Object{{"code", callback.address}}))));
    site_->wait_held("paste");
    auto browser = std::async(std::launch::async, [&] { return come_back(callback); });
    // The browser's return yields to the finishing paste, looking again every 100 ms.
    ASSERT_TRUE(clock_->wait_for_sleep(std::chrono::milliseconds(100), testing::kWaitLimit));
    // Released only once the browser's return is asleep, so the paste finishes while the other
    // side is waiting for it.
    site_->release("paste");
    EXPECT_EQ(testing::describe(paste.get()), "null");
    // The paste's reply is already in, so when this wakes the browser's return it finds a finished
    // sign-in and makes no exchange of its own.
    clock_->advance(std::chrono::milliseconds(100));
    // Only a "failed" page is ruled out; the test leaves open which other answer the browser gets.
    EXPECT_EQ(browser.get().find("result=failed"), std::string::npos);
    EXPECT_EQ(events_named("account-signed-in").size(), 1u);
    EXPECT_EQ(app_.capture().events().size(), 1u);
    EXPECT_EQ(exchanges(), 1u);
}

TEST_F(SignIn, StartRefusals) {
    struct Case {
        std::string_view name;
        std::string_view answer;
        std::string_view error;
    };
    const Case cases[] = {
        {"429", R"({"status":429})", "Too many sign-in attempts. Wait a minute and try again."},
        {"500", R"({"status":500})",
         "The account website could not start sign-in (HTTP 500 Internal Server Error)."},
        {"200 is not 201", R"({"status":200})", "The account website could not start sign-in (HTTP 200 OK)."},
    };
    // A refused start leaves no sign-in behind. The paste in each round shows this, and it is also
    // why the next round can start without cancelling.
    for (const auto& c : cases) {
        site_->script("desktop-auth-request", "[" + std::string(c.answer) + "]");
        EXPECT_EQ(app_.invoke_error("account_start_login"), c.error) << c.name;
        EXPECT_EQ(app_.invoke_error("account_submit_login_code", R"({"code":"x"})"),
                  "Sign-in isn't waiting. Start it again from the app.")
            << c.name;
    }
    // The browser is opened only after the website has agreed to the sign-in, so none of the
    // refusals may have opened an address.
    EXPECT_TRUE(opened_.empty());
}

TEST_F(SignIn, ExitCancelsAWaitingSignInFirst) {
    start();
    const Callback callback = sign_in_page();
    // Only the first step is run, so what follows is the work of the sign-in step alone, with the
    // rest of the shutdown still to come.
    auto steps = lib::stop_steps(app_.app());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().name, "sign-in");
    steps.front().run();
    EXPECT_EQ(app_.invoke_error("account_submit_login_code", R"({"code":"x"})"),
              "Sign-in isn't waiting. Start it again from the app.");
    EXPECT_EQ(come_back(callback).find("HTTP/"), std::string::npos);
    // Ending the sign-in on exit is silent: neither an error nor a hint goes to a frontend that is
    // about to close.
    EXPECT_TRUE(app_.capture().events().empty());
}

}  // namespace
}  // namespace velmoran::account
