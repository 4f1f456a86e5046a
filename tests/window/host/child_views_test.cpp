// Child webviews on the real window: their isolation from the app, the navigation filter and the
// handlers, their placement, script worlds, and page steps with their limits and cancels.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/gtk/child_views.h"
#include "framework/gtk/window_parts.h"
#include "framework/webviews.h"
#include "support/peer.h"
#include "web/page_step.h"
#include "window_test_host.h"

namespace velmoran::testing {
namespace {

namespace asio = boost::asio;
using framework::PageLoad;
using framework::ScriptWorld;
using framework::Webview;
using framework::WebviewSpec;
using namespace std::chrono_literals;

// What a view's handlers heard, as lines: "started <url>", "failed <url> <text>", "new-window <url>".
struct Heard {
    // Each line must match in full. The handlers in spec_for write here through a reference, so a
    // Heard has to outlive the view it is given to.
    Lines loads;
    Lines new_windows;
    Lines titles;
};

// These words are the first part of every line in Heard::loads, and the tests compare them
// literally, so changing one breaks the waits on it. The final return covers a value outside the
// enum.
const char* load_name(PageLoad load) {
    switch (load) {
        case PageLoad::Started:
            return "started";
        case PageLoad::Redirected:
            return "redirected";
        case PageLoad::Committed:
            return "committed";
        case PageLoad::Finished:
            return "finished";
        case PageLoad::Failed:
            return "failed";
    }
    return "?";
}

// Builds a spec the tests then adjust before opening it. The three handlers capture `heard` by
// reference, not by copy. Views given the same folder name are meant to share a data folder: the
// cookie test closes its views on "a", asks for "a" again and expects the earlier cookie to be
// there.
WebviewSpec spec_for(std::string label, std::string url, std::string folder, Heard& heard) {
    WebviewSpec spec;
    spec.label = std::move(label);
    spec.url = std::move(url);
    spec.data_folder = scratch_folder(folder);
    // Parks the view outside the window: from x = -6000 with a width of 640 its right edge is at
    // -5360, left of the window's origin. Tests that look at pixels replace these bounds.
    spec.placement.bounds = {-6000, -6000, 640, 480};
    spec.on_page_load = [&heard](PageLoad load, std::string_view uri, std::string_view error) {
        std::string line = std::string(load_name(load)) + " " + std::string(uri);
        // The text is added only when there is one, so a load without an error ends at the address
        // and equals "finished " + url exactly.
        if (!error.empty()) line += " " + std::string(error);
        heard.loads.push(std::move(line));
    };
    spec.on_new_window = [&heard](std::string_view uri) { heard.new_windows.push(std::string(uri)); };
    spec.on_title = [&heard](std::string_view title) { heard.titles.push(std::string(title)); };
    return spec;
}

// Returns once the view exists, not once its page has loaded, so callers wait on Heard::loads
// before they run steps. It throws on failure because there is no view to return, and gtest
// reports the exception as a failure of the running test.
Webview open(WebviewSpec spec) {
    auto view = await(framework::create_webview(window_app().webviews(), std::move(spec)));
    if (!view) throw std::runtime_error("could not open the view: " + view.error().message);
    return *view;
}

// A view on a fixture, loaded.
Webview open_loaded(std::string label, std::string_view fixture, std::string folder, Heard& heard) {
    std::string url = fixture_url(fixture);
    auto view = open(spec_for(std::move(label), url, std::move(folder), heard));
    // ASSERT_TRUE needs a function returning void, so a page that never finishes is recorded as a
    // failure here and the view is still returned.
    EXPECT_TRUE(heard.loads.wait_for("finished " + url)) << url;
    return view;
}

// Flattens an answer so that one EXPECT_EQ can check success and failure alike. The two can't be
// confused: a script that returns the string failed: boom answers in JSON, with quotes around it,
// while a thrown error gives the bare words.
std::string text_of(const browser::StepAnswer& answer) {
    return answer ? *answer : "failed: " + answer.error().message;
}

// Blocks the test until the page answers or `limit` passes. Running out of time comes back as
// "failed: ..." text like any other failure, so it never throws for it.
std::string step(const Webview& view, std::string script, ScriptWorld world = ScriptWorld::page(),
                 std::chrono::milliseconds limit = 10s) {
    return text_of(await(browser::run_step(view, std::move(script), std::move(world), limit)));
}

// Starts the step and returns at once, so several can be under way together. Nothing here fixes
// the order in which they reach the page; post_step is for tests that depend on it.
std::future<browser::StepAnswer> step_later(const Webview& view, std::string script,
                                            std::chrono::milliseconds limit = 10s) {
    return asio::co_spawn(window_app().runtime().executor(),
                          browser::run_step(view, std::move(script), ScriptWorld::page(), limit),
                          asio::use_future);
}

// Expects the close to succeed, so it can be called once for a view. Tests of a second close call
// close_webview themselves and look at its error.
void close(const Webview& view) {
    auto closed = await(framework::close_webview(view));
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().message);
}

// Asks the page until `script` gives `expected`, a bounded number of times: for what the page does on
// its own time (frames, a cookie written through).
bool page_comes_to(const Webview& view, const std::string& script, const std::string& expected,
                   const ScriptWorld& world = ScriptWorld::page()) {
    // The pauses add up to about five seconds (100 times 50 ms), and each step adds its own time.
    // A failed step only counts as a mismatch and is tried again.
    for (int i = 0; i < 100; ++i) {
        if (step(view, script, world) == expected) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(PageSteps, AnswerWithTheCompletionValueAsJsonOrTheFailure) {
    Heard heard;
    auto view = open_loaded("steps", "/plain.html", "steps", heard);
    struct Case {
        std::string_view name;
        std::string_view script;
        std::string_view expected;
    };
    // All cases run one after another in the same page. A value with no JSON form, such as
    // undefined or a function, answers null. A program answers with its last expression: n is
    // 0+1+2+3 = 6. A thrown Error gives its message alone, without the "Error: " prefix.
    const Case cases[] = {
        {"number", "1+1", "2"},
        {"undefined", "undefined", "null"},
        {"object", R"(({a:[1,"x"]}))", R"({"a":[1,"x"]})"},
        {"text", R"("say \"hi\"")", R"("say \"hi\"")"},
        {"exception", R"(throw new Error("boom"))", "failed: boom"},
        {"function", "(function () { return 1; })", "null"},
        {"program", "let n = 0; for (let i = 0; i < 4; i++) n += i; n", "6"},
        {"dom", "document.getElementById('marker').textContent", R"("plain page")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(step(view, std::string(c.script)), c.expected) << c.name;
    close(view);
}

TEST(PageSteps, ABusyPageRunsOutOfTimeAndTheNextStepIsAnswered) {
    Heard heard;
    auto view = open_loaded("busy", "/plain.html", "steps", heard);
    // The script holds the page for 1500 ms but the step may take only 300 ms, so the caller gives
    // up while the script still runs.
    EXPECT_EQ(step(view, "for (const t = Date.now(); Date.now() - t < 1500;) {} 'late'", ScriptWorld::page(),
                   300ms),
              "failed: The browser took too long to respond");
    // This step waits behind the loop for roughly the remaining 1200 ms, well inside its default
    // ten seconds. It must get "next" and not the 'late' that the abandoned script produces in the
    // meantime.
    EXPECT_EQ(step(view, "'next'"), R"("next")");
    close(view);
}

TEST(PageSteps, StepsPostedBackToBackGetTheirOwnAnswers) {
    Heard heard;
    auto view = open_loaded("back-to-back", "/plain.html", "steps", heard);
    std::vector<std::future<browser::StepAnswer>> steps;
    for (int i = 0; i < 6; ++i)
        steps.push_back(
            step_later(view, i == 3 ? "throw new Error('third')" : "'step " + std::to_string(i) + "'"));
    // The futures are read by index, whatever order they completed in, so an answer handed to the
    // wrong step shows up as a wrong number. The failing step in the middle must not disturb those
    // around it: step 2 still gives "step 2" and step 4 gives "step 4".
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(text_of(steps[i].get()), i == 3 ? "failed: third" : "\"step " + std::to_string(i) + "\"")
            << i;
    close(view);
}

// A step posted straight to the host, so that steps reach the page in the order they are posted here.
OneShotReceiver<browser::StepAnswer> post_step(const Webview& view, std::string script) {
    // The sending half goes into the callback and the receiving half to the caller, who can wait
    // for the answer later or leave it.
    auto channel = one_shot<browser::StepAnswer>();
    auto posted =
        view.host().evaluate(view, std::move(script), ScriptWorld::page(),
                             [sender = channel.first](browser::StepAnswer a) { sender.send(std::move(a)); });
    EXPECT_TRUE(posted);
    // A member of a local variable is not moved on return by itself, so the move is spelled out.
    return std::move(channel.second);
}

// Takes the receiver over, so each answer is waited for once. `limit` bounds this wait and is
// separate from how long the script itself runs.
std::string answer_of(OneShotReceiver<browser::StepAnswer> receiver, std::chrono::milliseconds limit = 10s) {
    return text_of(await(browser::wait_for_answer(std::move(receiver), limit)));
}

TEST(PageSteps, ClosingTheViewEndsItsPendingStepsAndRefusesLaterOnes) {
    Heard heard;
    auto view = open_loaded("closing", "/plain.html", "steps", heard);
    // The first keeps the page busy, so the others wait behind it: both are pending at the close.
    auto busy = post_step(view, "for (const t = Date.now(); Date.now() - t < 1500;) {} 'busy'");
    // Exists only to test the setup: as long as it gets no answer, the loop before it still holds
    // the page.
    auto probe = post_step(view, "'probe'");
    auto queued = post_step(view, "'queued'");
    // Running out after 200 ms of the 1500 ms loop shows the page is occupied and leaves about
    // 1300 ms for the close to arrive while steps are pending. If the probe were answered, the
    // checks below would prove nothing about pending steps.
    EXPECT_EQ(answer_of(std::move(probe), 200ms), "failed: The browser took too long to respond")
        << "the page is not busy";
    close(view);
    // The message differs from the one for running out of time, which shows that the close ended
    // these steps and not the ten-second limit.
    EXPECT_EQ(answer_of(std::move(busy)), "failed: The browser didn't run the step");
    EXPECT_EQ(answer_of(std::move(queued)), "failed: The browser didn't run the step");
    // The handle outlives the view it names. Steps, navigation and a second close through it each
    // return an error saying the view was closed.
    EXPECT_EQ(step(view, "1"), "failed: The webview was closed.");
    auto navigated = await(framework::navigate(view, fixture_url("/plain.html")));
    ASSERT_FALSE(navigated);
    EXPECT_EQ(navigated.error().message, "The webview was closed.");
    auto again = await(framework::close_webview(view));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "The webview was closed.");
}

TEST(ChildViews, ALabelIsOpenOnceAndFoundWhileOpen) {
    Heard heard;
    auto view = open_loaded("labelled", "/plain.html", "labels", heard);
    // Everything but the label would be acceptable: the first view already shares this folder and
    // page. The refusal therefore comes from the label being in use.
    auto second = await(framework::create_webview(
        window_app().webviews(), spec_for("labelled", fixture_url("/plain.html"), "labels", heard)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "A webview named labelled is open already.");
    auto found = await(framework::find_webview(window_app().webviews(), "labelled"));
    ASSERT_TRUE(found);
    // Running a step through the handle that was found shows that it leads to a live page, not
    // just that the label is known.
    EXPECT_EQ(step(*found, "document.title"), R"("plain")");
    EXPECT_TRUE(heard.titles.wait_for("plain"));
    auto url = await(framework::current_url(view));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, fixture_url("/plain.html"));
    close(view);
    // The lookup comes up empty after the close, so a label is only found while its view is open.
    EXPECT_FALSE(await(framework::find_webview(window_app().webviews(), "labelled")));
}

TEST(ScriptWorlds, AnIsolatedWorldSharesOnlyTheDom) {
    Heard heard;
    auto view = open_loaded("worlds", "/world.html", "worlds", heard);
    // Asks three things at once: whether the DOM is shared, whether the page's global is visible,
    // and whose JSON.stringify is in force. In the page's world the last gives the forged text,
    // yet the answer as a whole is still a proper array, so it is not produced by the page's
    // replaced function.
    const std::string probe =
        "[document.getElementById('marker').textContent, typeof window.secret, JSON.stringify({a: 1})]";
    EXPECT_EQ(step(view, probe), R"(["shared node","string","\"forged\""])");
    EXPECT_EQ(step(view, probe, ScriptWorld::isolated("velmoran-agent")),
              R"(["shared node","undefined","{\"a\":1}"])");
    // A world keeps its own globals from step to step, apart from the page's.
    EXPECT_EQ(step(view, "window.mine = 7; 1", ScriptWorld::isolated("velmoran-agent")), "1");
    EXPECT_EQ(step(view, "typeof window.mine", ScriptWorld::isolated("velmoran-agent")), R"("number")");
    // Checks the other direction: a global set in the isolated world does not appear in the
    // page's.
    EXPECT_EQ(step(view, "typeof window.mine"), R"("undefined")");
    close(view);
}

TEST(ScriptWorlds, TheStartScriptRunsInItsWorldBeforeThePage) {
    for (bool isolated : {false, true}) {
        Heard heard;
        std::string url = fixture_url("/world.html");
        auto spec = spec_for(isolated ? "start-isolated" : "start-page", url, "worlds", heard);
        // Records what the script sees at the moment it runs. `secret` is set by the page's own
        // script, so the type is "undefined" only if this ran first.
        spec.init_script = "window.started = typeof window.secret;";
        if (isolated) spec.script_world = ScriptWorld::isolated("velmoran-start");
        // Passes a copy, because spec.script_world is read again below to ask the world the start
        // script ran in.
        auto view = open(spec);
        ASSERT_TRUE(heard.loads.wait_for("finished " + url));
        // Only the first address's load is heard, whatever readied the world before it.
        EXPECT_EQ(heard.loads.all(),
                  (std::vector<std::string>{"started " + url, "committed " + url, "finished " + url}))
            << isolated;
        // At document start the page's own script has not run yet.
        EXPECT_EQ(step(view, "window.started", spec.script_world), R"("undefined")") << isolated;
        // In the page's world `started` holds the text "undefined", so its own type is "string".
        // With an isolated start script the page has no such global at all, and the type is
        // "undefined".
        EXPECT_EQ(step(view, "typeof window.started"), isolated ? R"("undefined")" : R"("string")")
            << isolated;
        close(view);
    }
}

TEST(ChildViews, AreKeptFromTheAppsBridgeSchemesAndStorage) {
    Heard heard;
    auto view = open_loaded("isolated", "/plain.html", "a", heard);
    // Uses typeof, which gives "undefined" for a missing global where reading the name would
    // throw.
    EXPECT_EQ(step(view, "[typeof window.__VELMORAN__, typeof window.__VELMORAN_INTERNALS__]"),
              R"(["undefined","undefined"])");
    // Neither the page nor the caller can take it to the app's own addresses.
    for (const char* address :
         {"app://localhost/index.html", "ipc://localhost/app_version", "APP://localhost/"}) {
        // The caller's own navigation is refused with an error, while the page's attempt below has
        // no caller to report to and is judged by the address staying put. The upper-case scheme
        // is in the list because schemes are compared without regard to case.
        auto refused = await(framework::navigate(view, address));
        EXPECT_FALSE(refused) << address;
        step(view, std::string("location.href = '") + address + "'; 1");
        // Assigning location.href only starts a navigation, so one more step goes through the page
        // before the address is read.
        step(view, "1");
        auto url = await(framework::current_url(view));
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, fixture_url("/plain.html")) << address;
    }
    // Two views on one folder share its context; another folder has its own, and none is the app's.
    auto same = open_loaded("isolated-same", "/plain.html", "a", heard);
    auto other = open_loaded("isolated-other", "/plain.html", "b", heard);
    std::vector<WebKitWebContext*> contexts(3, nullptr);
    int i = 0;
    for (const auto* v : {&view, &same, &other}) {
        // One promise for each view: a promise can be set only once.
        std::promise<void> seen;
        ASSERT_TRUE(framework::run_on_ui(*v, [&contexts, i, &seen](WebKitWebView* w) {
            contexts[i] = webkit_web_view_get_context(w);
            seen.set_value();
        }));
        // Waits until the lambda has run on the UI thread. It holds references to `seen` and
        // `contexts`, so the loop must not move on earlier, and the wait also makes the stored
        // pointer visible to this thread.
        seen.get_future().get();
        ++i;
    }
    WebKitWebContext* app_context = nullptr;
    on_main_sync([&app_context] { app_context = webkit_web_view_get_context(framework::gtk::main_view()); });
    // The pointers are compared as identities while all three views are still open. After a close
    // a freed context's address could be reused, and the comparison would mean nothing.
    EXPECT_EQ(contexts[0], contexts[1]);
    EXPECT_NE(contexts[0], contexts[2]);
    for (auto* c : contexts)
        EXPECT_NE(c, app_context);

    // A cookie of folder "a" is not in "b", and is there again once "a" is opened afresh.
    EXPECT_EQ(step(view, "document.cookie = 'kept=yes; max-age=3600; path=/'; document.cookie"),
              R"("kept=yes")");
    EXPECT_EQ(step(other, "document.cookie"), R"("")");
    // Both views on folder "a" have to close so that the next one gets a new context and can know
    // the cookie only from disk. The cookie's max-age matters for the same reason: without it, it
    // would be a session cookie and not be kept.
    close(view);
    close(same);
    close(other);
    auto reopened = open_loaded("isolated", "/plain.html", "a", heard);
    // The new context reads the folder's cookie file; the page may see it a moment after its load.
    EXPECT_TRUE(page_comes_to(reopened, "document.cookie", R"("kept=yes")"));
    auto b_again = open_loaded("isolated-other", "/plain.html", "b", heard);
    EXPECT_EQ(step(b_again, "document.cookie"), R"("")");
    close(reopened);
    close(b_again);
}

TEST(NavigationFilter, ARefusingFilterSendsNoRequestAtAll) {
    Heard heard;
    std::string url = fixture_url("/plain.html?refused-initial");
    auto spec = spec_for("refusing", url, "filter", heard);
    // The filter writes here by reference, so this is declared before the view and must outlive
    // it.
    Lines asked;
    spec.navigation_filter = [&asked](std::string_view uri) {
        asked.push(std::string(uri));
        return false;
    };
    auto view = open(spec);
    // Refusing the first address does not make the opening fail. The view opens on the blank page
    // instead, and the filter is still asked about the address it was given.
    EXPECT_TRUE(heard.loads.wait_for("finished about:blank"));
    EXPECT_TRUE(asked.wait_for(url));
    // Three ways to navigate are tried: the spec's first address, a call from the app and a script
    // in the page. Only the call has a caller to tell, so only it returns an error naming the
    // address.
    auto refused = await(framework::navigate(view, fixture_url("/plain.html?refused-later")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The webview's filter refused the address " + fixture_url("/plain.html?refused-later") + ".");
    step(view, "location.href = '" + fixture_url("/plain.html?refused-by-page") + "'; 1");
    EXPECT_TRUE(asked.wait_for(fixture_url("/plain.html?refused-by-page")));
    // A request that did go out would be logged by now: the page's own navigation was decided above.
    auto log = fixture_requests();
    // All three addresses carry "refused-" in their query, so one search of the log covers them.
    // Other tests must not send a request containing that text to the same server.
    EXPECT_EQ(log.find("refused-"), std::string::npos) << log;
    close(view);
}

TEST(NavigationFilter, OneAllowingOnlyTheLoopbackAddressStopsALinkToLocalhost) {
    Heard heard;
    auto spec = spec_for("loopback-only", fixture_url("/links.html"), "filter", heard);
    Lines refused;
    spec.navigation_filter = [&refused](std::string_view uri) {
        // The colon after the host belongs to the prefix: it accepts any port but not a longer
        // host name that merely begins with the same digits.
        bool allowed = uri.starts_with("http://127.0.0.1:");
        if (!allowed) refused.push(std::string(uri));
        return allowed;
    };
    auto view = open(spec);
    ASSERT_TRUE(heard.loads.wait_for("finished " + fixture_url("/links.html")));
    std::string target = step(view, "document.getElementById('to-localhost').href");
    // Confirms that the link really names localhost. Both names reach the same computer, so the
    // test shows that the filter judges the text of the address.
    ASSERT_TRUE(target.starts_with("\"http://localhost:")) << target;
    step(view, "document.getElementById('to-localhost').click(); 1");
    // The step answered with a JSON string, so the first and last characters are its quotes and
    // are cut off before comparing with the raw address the filter saw.
    EXPECT_TRUE(refused.wait_for(target.substr(1, target.size() - 2)));
    EXPECT_EQ(step(view, "location.pathname"), R"("/links.html")");
    EXPECT_EQ(fixture_requests().find("from-link"), std::string::npos);
    close(view);
}

TEST(NewWindows, ReachTheHandlerAndOpenNothing) {
    Heard heard;
    auto view = open_loaded("new-windows", "/links.html", "filter", heard);
    // Counted after the view is open, so that only windows caused by the two attempts below could
    // change the number.
    int before = toplevels();
    step(view, "window.open('" + fixture_url("/plain.html?opened") + "'); 1");
    EXPECT_TRUE(heard.new_windows.wait_for(fixture_url("/plain.html?opened")));
    step(view, "document.getElementById('blank').click(); 1");
    EXPECT_TRUE(heard.new_windows.wait_for(fixture_url("/plain.html?blank-target")));
    // One entry each for window.open and the link with a target, so neither is reported twice.
    EXPECT_EQ(heard.new_windows.all().size(), 2u);
    EXPECT_EQ(toplevels(), before);
    EXPECT_EQ(step(view, "location.pathname"), R"("/links.html")");
    close(view);
}

TEST(PageLoads, AreHeardInOrderAndAFailureWithItsText) {
    Heard heard;
    std::string url = fixture_url("/plain.html?order");
    auto view = open(spec_for("loads", url, "loads", heard));
    ASSERT_TRUE(heard.loads.wait_for("finished " + url));
    // Compares the whole list, so an extra or repeated event fails the test as well as a missing
    // one.
    EXPECT_EQ(heard.loads.all(),
              (std::vector<std::string>{"started " + url, "committed " + url, "finished " + url}));
    std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
    // The navigation itself is accepted, since the address is allowed. That nothing listens there
    // is only known later and reaches the page-load handler, not this result.
    ASSERT_TRUE(await(framework::navigate(view, refused)));
    ASSERT_TRUE(
        heard.loads.wait_for("failed " + refused + " Could not connect to 127.0.0.1: Connection refused"))
        << ::testing::PrintToString(heard.loads.all());
    close(view);
}

TEST(Proxy, ACustomProxyCarriesTheFoldersRequestsAndIgnoredHostsGoDirect) {
    Heard heard;
    // The .invalid ending is reserved and never resolves, so this load can finish only if the
    // proxy is asked for it.
    std::string proxied = "http://proxied.invalid/plain.html?through-proxy";
    auto spec = spec_for("proxied", proxied, "proxied", heard);
    spec.proxy.mode = framework::WebviewProxy::Mode::Custom;
    spec.proxy.address = fixture_url("");
    spec.proxy.ignore = {"127.0.0.1"};
    auto view = open(spec);
    // The fixtures' server, asked as a proxy, logs the whole address (and has no such file).
    EXPECT_TRUE(heard.loads.wait_for("finished " + proxied)) << ::testing::PrintToString(heard.loads.all());
    EXPECT_NE(fixture_requests().find("GET " + proxied), std::string::npos) << fixture_requests();
    ASSERT_TRUE(await(framework::navigate(view, fixture_url("/plain.html?direct"))));
    EXPECT_TRUE(heard.loads.wait_for("finished " + fixture_url("/plain.html?direct")));
    EXPECT_NE(fixture_requests().find("GET /plain.html?direct"), std::string::npos);
    close(view);
}

// The view's pixels, in window "main": what the window shows at `x`, `y`.
struct Pixels {
    // Holds one reference, released by the destructor or when screenshot replaces the image. Pass
    // a Pixels by reference so that a single object owns it.
    GdkPixbuf* image = nullptr;
    ~Pixels() {
        if (image) g_object_unref(image);
    }
    // Needs an image, and a point inside it. Rows may be padded, so y is multiplied by the row
    // stride, not by width times channels. The thresholds allow slight colour shifts around pure
    // green: (10, 240, 10) passes, while the darker (0, 128, 0) does not.
    bool green(int x, int y) const {
        const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                          x * gdk_pixbuf_get_n_channels(image);
        return p[0] < 40 && p[1] > 215 && p[2] < 40;
    }
};

void screenshot(Pixels& pixels) {
    // GDK is used on the main thread only. The call returns after the lambda has run, so the
    // caller can read the image straight away, but the image may be null when the window could not
    // be read.
    on_main_sync([&pixels] {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(framework::gtk::main_window()));
        if (pixels.image) g_object_unref(pixels.image);
        pixels.image = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                  gdk_window_get_height(window));
    });
}

// A view of the green page in the window at `at`, once its page has loaded; none when it never did.
std::optional<Webview> green_view_at(std::string label, const framework::WebviewBounds& at, Heard& heard) {
    auto spec = spec_for(std::move(label), fixture_url("/green.html"), "placement", heard);
    spec.placement.bounds = at;
    auto view = open(spec);
    if (!heard.loads.wait_for("finished " + fixture_url("/green.html"))) return std::nullopt;
    return view;
}

TEST(Placement, AViewInTheWindowShowsAtItsBoundsAndKeepsItsPageWhenHidden) {
    Heard heard;
    const framework::WebviewBounds at{40, 30, 120, 80};
    auto opened = green_view_at("placed", at, heard);
    ASSERT_TRUE(opened);
    auto view = *opened;
    EXPECT_EQ(step(view, "document.visibilityState"), R"("visible")");
    EXPECT_TRUE(page_comes_to(view, "window.frames_seen > 3", "true"));

    Pixels pixels;
    auto placed = [&] {
        screenshot(pixels);
        // With bounds 40, 30, 120, 80 the view covers columns 40 to 159 and rows 30 to 109. The
        // corners (40,30) and (159,109) must be green, and the pixels just beyond, (39,30),
        // (40,29), (160,109) and (159,110), must not, so a shift or a size wrong by a single pixel
        // is caught.
        return pixels.image && pixels.green(at.x, at.y) &&
               pixels.green(at.x + at.width - 1, at.y + at.height - 1) && !pixels.green(at.x - 1, at.y) &&
               !pixels.green(at.x, at.y - 1) && !pixels.green(at.x + at.width, at.y + at.height - 1) &&
               !pixels.green(at.x + at.width - 1, at.y + at.height);
    };
    bool shown = false;
    // The window may paint later than the page reports its frames, so the picture is taken again
    // for up to about five seconds.
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = placed();
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(shown) << "the green page is not exactly at its bounds";

    // A mark that lives only in this document. Reading 42 back after hiding and showing proves the
    // page was not reloaded.
    step(view, "window.kept = 42; 1");
    ASSERT_TRUE(await(framework::set_visible(view, false)));
    EXPECT_TRUE(page_comes_to(view, "document.visibilityState", R"("hidden")"));
    // The window draws the hidden view away on a later frame than the page hears of it.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        screenshot(pixels);
        // The point (50,40) lies well inside the old bounds. A missing image does not count as
        // gone.
        gone = pixels.image && !pixels.green(at.x + 10, at.y + 10);
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "a hidden view still shows";
    ASSERT_TRUE(await(framework::set_visible(view, true)));
    EXPECT_TRUE(page_comes_to(view, "document.visibilityState", R"("visible")"));
    EXPECT_EQ(step(view, "window.kept"), "42");

    // Moved and resized, it shows at its new bounds.
    const framework::WebviewBounds moved{300, 200, 60, 50};
    ASSERT_TRUE(await(framework::set_bounds(view, moved)));
    bool followed = false;
    for (int i = 0; i < 100 && !followed; ++i) {
        screenshot(pixels);
        // The new area runs from (300,200) to (359,249), so (360,200) must be clear. The point
        // (45,35) in the old area must be clear too, or the view was drawn twice.
        followed = pixels.green(moved.x, moved.y) &&
                   pixels.green(moved.x + moved.width - 1, moved.y + moved.height - 1) &&
                   !pixels.green(moved.x + moved.width, moved.y) && !pixels.green(at.x + 5, at.y + 5);
        if (!followed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(followed) << "the view did not move to its new bounds";
    // The page itself must learn of the new size, not just be clipped to it.
    EXPECT_EQ(step(view, "[innerWidth, innerHeight]"), "[60,50]");
    close(view);
}

// Bounds are the page's pixels: with a menu bar above the page, a view sits as far down as the page does.
TEST(Placement, AMenuBarAboveThePageMovesTheViewDownWithThePage) {
    on_main_sync([] {
        GtkWidget* bar = gtk_menu_bar_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_menu_item_new_with_label("File"));
        framework::gtk::set_menu_bar(bar);
    });
    // Where the page starts in the window once the bar has its height.
    int page_y = 0;
    // The bar gets its height in a later layout pass, so the offset is polled for about two
    // seconds. Zero means the page still starts at the top of the window, or that the coordinates
    // could not be translated yet.
    for (int i = 0; i < 100 && page_y == 0; ++i) {
        on_main_sync([&page_y] {
            int x = 0;
            GtkWidget* page = GTK_WIDGET(framework::gtk::main_view());
            if (!gtk_widget_translate_coordinates(page, gtk_widget_get_toplevel(page), 0, 0, &x, &page_y))
                page_y = 0;
        });
        if (page_y == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(page_y, 0) << "the menu bar never took room above the page";

    Heard heard;
    const framework::WebviewBounds at{40, 30, 120, 80};
    auto opened = green_view_at("below-bar", at, heard);
    ASSERT_TRUE(opened);
    auto view = *opened;
    Pixels pixels;
    // Bounds count from the page, pixels from the window. With a bar 25 pixels high, a view at y =
    // 30 starts at window row 55 and its 80 rows end at 134.
    const int top = page_y + at.y;
    bool placed = false;
    for (int i = 0; i < 100 && !placed; ++i) {
        screenshot(pixels);
        placed = pixels.image && pixels.green(at.x, top) && !pixels.green(at.x, top - 1) &&
                 pixels.green(at.x + at.width - 1, top + at.height - 1) &&
                 !pixels.green(at.x, top + at.height);
        if (!placed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(placed) << "the view is not " << page_y << " pixels below its bounds";
    close(view);
    // The window is shared by the tests, and the placement test above expects the page to start at
    // its top, so the bar is taken away again.
    on_main_sync([] { framework::gtk::set_menu_bar(nullptr); });
}

TEST(Placement, AViewOffScreenOrOutsideTheWindowRunsAsAVisiblePage) {
    for (bool offscreen : {false, true}) {
        Heard heard;
        auto spec =
            spec_for(offscreen ? "offscreen" : "outside", fixture_url("/green.html"), "placement", heard);
        spec.placement.offscreen = offscreen;
        // Even the right edge, at -4720, is outside the window. Both rounds use the same bounds,
        // so only the offscreen setting differs.
        spec.placement.bounds = {-6000, -6000, 1280, 900};
        auto view = open(spec);
        ASSERT_TRUE(heard.loads.wait_for("finished " + fixture_url("/green.html")));
        EXPECT_EQ(step(view, "document.visibilityState"), R"("visible")") << offscreen;
        // Being reported as visible is not enough: the growing frame count shows that the page is
        // really given frames to draw.
        EXPECT_TRUE(page_comes_to(view, "window.frames_seen > 3", "true")) << offscreen;
        EXPECT_EQ(step(view, "[innerWidth, innerHeight]"), "[1280,900]") << offscreen;
        close(view);
    }
}

}  // namespace
}  // namespace velmoran::testing
