// The input the pane takes: clicks, keys and typed text reach its page as a person's (trusted, at the
// point, with the window system's times), each handled before its step answers, and the main page keeps
// the keyboard focus all along.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "browser/input.h"
#include "commands/browser_pane.h"
#include "framework/gtk/child_views.h"
#include "framework/gtk/window_parts.h"
#include "pane_support.h"

namespace velmoran::testing {
namespace {

using framework::Webview;
using namespace std::chrono_literals;

// The fields a test compares, one line per event: type, trusted, target, button, detail, client x and y.
constexpr std::string_view kMouseLines =
    "seen('mousemove','mousedown','mouseup','click','dblclick').map(o => [o.type, o.trusted, o.target, "
    "o.button, o.detail, o.clientX, o.clientY].join(' '))";
// Array join turns an undefined field into an empty string, so the blanks in the expected lines
// count. A keydown has no inputType and no data and ends in two spaces; a submit has only its
// first three fields and ends in five.
constexpr std::string_view kKeyLines =
    "seen('keydown','keypress','keyup','beforeinput','input','submit').map(o => [o.type, o.trusted, "
    "o.target, o.key, o.code, o.keyCode, o.inputType, o.data].join(' '))";

// Loading the fixture again gives each test the same start: the field holds "old", the range
// stands at 5 and nothing is submitted. The points the tests click are chosen for this page in a
// 640 by 480 pane.
Webview input_page() {
    auto pane = show_pane({0, 0, 640, 480});
    load_fixture(pane, "/pane/input.html");
    return pane;
}

// Blocks until the whole click is answered, and folds success and failure into one string so a
// test can compare the exact refusal message.
std::string click(const Webview& pane, double x, double y) {
    auto clicked = await(browser::click_at(pane, x, y));
    return clicked ? "clicked" : "failed: " + clicked.error().message;
}

// Params that don't parse give "bad params", which no test expects, so a typo in a test's JSON
// fails there instead of passing for a refusal by the browser.
std::string call(const Webview& pane, std::string method, std::string_view params) {
    auto parsed = json::parse(params);
    if (!parsed) return "bad params";
    return text_of(await(browser::devtools_call(pane, std::move(method), std::move(*parsed))));
}

// The zoom is set on the UI thread, so the flag is atomic and this thread polls it, for at most
// 200 waits of 5 ms, about a second. An ASSERT here leaves only this helper; the calling test goes
// on.
void set_zoom(const Webview& pane, double zoom) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(framework::run_on_ui(pane, [zoom, &done](WebKitWebView* view) {
        webkit_web_view_set_zoom_level(view, zoom);
        done = true;
    }));
    for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done);
}

// The point is in the page's own CSS pixels, so the same 160, 70 must come back at both zooms. At
// 1.5 that is 240, 105 in the unzoomed view, and a click that left the zoom out would report other
// coordinates.
TEST(PaneInput, AClickIsAPersonsClickAtThePointAtEveryZoom) {
    auto pane = input_page();
    for (double zoom : {1.0, 1.5}) {
        set_zoom(pane, zoom);
        // Reading the body's rectangle makes the page bring its layout up to date before the
        // click. The log is emptied too, so the second round doesn't see the first round's events.
        ASSERT_EQ(step(pane, "window.log = []; document.body.getBoundingClientRect().width > 0"), "true");
        EXPECT_EQ(click(pane, 160, 70), "clicked") << zoom;
        // Read right after the click's last step answered: the page has handled all of it.
        EXPECT_EQ(step(pane, std::string(kMouseLines)),
                  R"(["mousemove true target 0 0 160 70","mousedown true target 0 1 160 70",)"
                  R"("mouseup true target 0 1 160 70","click true target 0 1 160 70"])")
            << "zoom " << zoom;
    }
    set_zoom(pane, 1.0);
}

TEST(PaneInput, ClicksFarApartAreSingleAndBackToBackMakeADoubleClick) {
    auto pane = input_page();
    EXPECT_EQ(click(pane, 160, 70), "clicked");
    // Past the double-click time: the event times are the clock's, so the second press counts afresh.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(click(pane, 160, 70), "clicked");
    // The third click also starts a new count after this pause. The fourth follows it with no
    // pause, so it alone gets detail 2 and brings the dblclick.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(click(pane, 160, 70), "clicked");
    EXPECT_EQ(click(pane, 160, 70), "clicked");
    EXPECT_EQ(step(pane, "seen('click','dblclick').map(o => o.type + ' ' + o.detail).join(', ')"),
              R"("click 1, click 1, click 1, click 2, dblclick 2")");
}

TEST(PaneInput, AScriptAfterEachClickSeesItAndAScriptsOwnClickIsNotTrusted) {
    auto pane = input_page();
    // The log isn't emptied between rounds, so the count is a running one: a mouseup and a click
    // each time give 2, 4, 6 and 8. An event that came late would leave its own round short. The
    // points run from x 130 to 190.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(click(pane, 110 + 20 * i, 60), "clicked");
        EXPECT_EQ(step(pane, "seen('mouseup', 'click').length"), std::to_string(2 * i)) << i;
    }
    EXPECT_EQ(step(pane,
                   "window.log = []; document.getElementById('target').click(); "
                   "seen('click').map(o => o.trusted)"),
              "[false]");
}

TEST(PaneInput, TypedTextReplacesTheSelectionInOneTrustedInput) {
    auto pane = input_page();
    // The answer "old" proves the whole value is selected before the text goes in. Without the
    // selection the new text would join the old value instead of replacing it.
    ASSERT_EQ(step(pane,
                   "const f = document.getElementById('field'); f.focus(); f.select(); "
                   "window.log = []; f.value.substring(f.selectionStart, f.selectionEnd)"),
              R"("old")");
    // The text mixes characters of one, two, three and four UTF-8 bytes, and the last one takes
    // two UTF-16 units in the page, so a wrong conversion or a split character would show in the
    // value.
    EXPECT_EQ(call(pane, "Input.insertText", R"({"text":"héllo 世界 🙂"})"), "{}");
    EXPECT_EQ(step(pane, "document.getElementById('field').value"), R"("héllo 世界 🙂")");
    // One beforeinput and one input carry the whole string, and no key events appear: the text
    // arrives as a single insertion, not as a key press per character.
    EXPECT_EQ(step(pane, std::string(kKeyLines)),
              R"(["beforeinput true field    insertText héllo 世界 🙂",)"
              R"("input true field    insertText héllo 世界 🙂"])");
}

TEST(PaneInput, EnterIsATrustedKeyThatSubmitsTheForm) {
    auto pane = input_page();
    ASSERT_EQ(step(pane, "document.getElementById('field').focus(); window.log = []; window.submitted"), "0");
    // The key down carries the text "\r", and the page sees a keypress as well as a keydown. The
    // submit comes before the keyup, so the form goes on the press, not on the release.
    EXPECT_EQ(call(pane, "Input.dispatchKeyEvent",
                   R"({"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,)"
                   R"("nativeVirtualKeyCode":13,"text":"\r"})"),
              "{}");
    EXPECT_EQ(call(pane, "Input.dispatchKeyEvent",
                   R"({"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,)"
                   R"("nativeVirtualKeyCode":13})"),
              "{}");
    EXPECT_EQ(step(pane, std::string(kKeyLines)),
              R"(["keydown true field Enter Enter 13  ","keypress true field Enter Enter 13  ",)"
              R"("submit true form     ","keyup true field Enter Enter 13  "])");
    EXPECT_EQ(step(pane, "window.submitted"), "1");
}

TEST(PaneInput, ArrowKeysMoveARangeInputThatScriptMadeKeysDoNot) {
    auto pane = input_page();
    // The key event made by script is dispatched to the focused range and changes nothing, since
    // untrusted key events don't run the browser's default action. The value 5 is the base for the
    // presses below.
    ASSERT_EQ(step(pane,
                   "const r = document.getElementById('range'); r.focus(); "
                   "r.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true})); "
                   "r.value"),
              R"("5")");
    // Each press is a down and an up, and each moves the range by one: 5, 6, 7. The down is a
    // rawKeyDown without text, as an arrow key types no character.
    for (int press = 0; press < 2; ++press) {
        EXPECT_EQ(call(pane, "Input.dispatchKeyEvent",
                       R"({"type":"rawKeyDown","key":"ArrowRight","code":"ArrowRight",)"
                       R"("windowsVirtualKeyCode":39,"nativeVirtualKeyCode":39})"),
                  "{}");
        EXPECT_EQ(call(pane, "Input.dispatchKeyEvent",
                       R"({"type":"keyUp","key":"ArrowRight","code":"ArrowRight",)"
                       R"("windowsVirtualKeyCode":39,"nativeVirtualKeyCode":39})"),
                  "{}");
    }
    EXPECT_EQ(step(pane, "document.getElementById('range').value"), R"("7")");
}

// Counts the main window's focus changes.
void focus_set(GtkWindow*, GtkWidget*, gpointer data) {
    ++*static_cast<std::atomic<int>*>(data);
}

TEST(PaneInput, TheMainPageKeepsTheKeyboardFocusAndGetsNoneOfTheInput) {
    auto pane = input_page();
    // A textarea left by an earlier run is removed first, so the id stays unique. Its own focus
    // event isn't among the recorded kinds, so the list is still empty when the pane's input
    // begins.
    EXPECT_EQ(
        main_page("(() => { document.getElementById('kept')?.remove(); const t = "
                  "document.createElement('textarea');"
                  "t.id = 'kept'; document.body.appendChild(t); window.kept = [];"
                  "for (const k of ['blur', 'focusout', 'keydown', 'beforeinput', 'input', 'mousedown'])"
                  "  t.addEventListener(k, e => window.kept.push(e.type)); t.focus();"
                  "return document.activeElement.id; })()"),
        R"("kept")");
    std::atomic<int> changes{0};
    gulong handler = 0;
    // The focus is grabbed before the handler is connected, so this change isn't counted. The
    // handler holds the address of the local counter and has to be disconnected before the test
    // ends.
    on_main_sync([&] {
        gtk_widget_grab_focus(GTK_WIDGET(framework::gtk::main_view()));
        handler =
            g_signal_connect(framework::gtk::main_window(), "set-focus", G_CALLBACK(focus_set), &changes);
    });
    // Runs with the handler connected, so focusing a field inside the pane's page must not move
    // the window's focus either.
    ASSERT_EQ(step(pane, "const f = document.getElementById('field'); f.focus(); f.select(); 'ready'"),
              R"("ready")");
    EXPECT_EQ(click(pane, 160, 70), "clicked");
    EXPECT_EQ(click(pane, 150, 160), "clicked");  // into the text field
    EXPECT_EQ(call(pane, "Input.insertText", R"({"text":"typed"})"), "{}");
    EXPECT_EQ(call(pane, "Input.dispatchKeyEvent", R"({"type":"keyDown","key":"Enter","text":"\r"})"), "{}");
    EXPECT_EQ(call(pane, "Input.dispatchKeyEvent", R"({"type":"keyUp","key":"Enter"})"), "{}");
    bool main_view_focused = false;
    on_main_sync([&] {
        g_signal_handler_disconnect(framework::gtk::main_window(), handler);
        main_view_focused =
            gtk_window_get_focus(framework::gtk::main_window()) == GTK_WIDGET(framework::gtk::main_view());
    });
    EXPECT_EQ(changes.load(), 0) << "the focus moved during the input";
    EXPECT_TRUE(main_view_focused);
    EXPECT_EQ(main_page("[document.activeElement.id, window.kept.join(',')]"), R"(["kept",""])");
    // The click in the field dropped the selection and put the caret after "old", so the typed
    // text was added to it. Enter leaves the value of a one-line field as it is.
    EXPECT_EQ(step(pane, "document.getElementById('field').value"), R"("oldtyped")");
}

TEST(PaneInput, RefusesWhatItCannotGiveAndAViewClosedBeforeTheAnswer) {
    auto pane = input_page();
    struct Case {
        std::string_view name;
        std::string_view method;
        std::string_view params;
        std::string_view expected;
    };
    const Case cases[] = {
        {"other method", "Page.navigate", R"({"url":"https://example.com/"})",
         "failed: The browser doesn't take Page.navigate messages."},
        {"wheel", "Input.dispatchMouseEvent", R"({"type":"mouseWheel","x":1,"y":1})",
         "failed: The browser takes no pointer input of type mouseWheel."},
        {"right button", "Input.dispatchMouseEvent",
         R"({"type":"mousePressed","x":1,"y":1,"button":"right"})",
         "failed: The browser clicks with the left button only."},
        {"null point", "Input.dispatchMouseEvent", R"({"type":"mouseMoved","x":null,"y":1})",
         "failed: The browser can't click at a point that isn't a number."},
        {"other key", "Input.dispatchKeyEvent", R"({"type":"keyDown","key":"Tab"})",
         "failed: The browser can't press the key Tab."},
        {"char", "Input.dispatchKeyEvent", R"({"type":"char","key":"Enter"})",
         "failed: The browser takes no key input of type char."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(pane, std::string(c.method), c.params), c.expected) << c.name;
    // Not a number can't be written in JSON, so this case goes through click_at and must give the
    // same message as the null point above.
    EXPECT_EQ(click(pane, std::nan(""), 70),
              "failed: The browser can't click at a point that isn't a number.");
    EXPECT_EQ(step(pane, "seen('mousemove', 'mousedown', 'mouseup', 'click', 'keydown').length"), "0")
        << "a refused message reached the page";
    // A point far outside the view is given at the window system's edge, not wrapped or overflowed.
    EXPECT_EQ(click(pane, 1e12, -1e12), "clicked");
    // Only clicks on the target are counted, because the click at the edge may still land on some
    // other part of the page.
    EXPECT_EQ(step(pane, "seen('click').filter(o => o.target === 'target').length"), "0");

    // A view of its own, busy, so the input's answer waits behind the busy script when the view closes.
    framework::WebviewSpec spec;
    spec.label = "input-closing";
    spec.url = fixture_url("/pane/input.html");
    spec.data_folder = scratch_folder("input-closing");
    spec.placement.bounds = {0, 0, 320, 240};
    auto view = await(framework::create_webview(window_app().webviews(), std::move(spec)));
    ASSERT_TRUE(view) << view.error().message;
    // The page has to be loaded before the busy script is posted, so that the script runs in this
    // page and holds it up.
    ASSERT_TRUE(page_comes_to(*view, "document.readyState", R"("complete")"));
    // Posted straight to the host, so it is in the page before the click.
    ASSERT_TRUE(view->host().evaluate(*view, "for (const t = Date.now(); Date.now() - t < 1500;) {} 'busy'",
                                      framework::ScriptWorld::page(), [](Result<std::string>) {}));
    // The click blocks its thread until it is answered, so it gets one of its own while this one
    // closes the view. With a deferred launch it would start only at get(), after the close.
    auto pending = std::async(std::launch::async, [&] { return click(*view, 10, 10); });
    std::this_thread::sleep_for(200ms);  // the move is given and waits behind the busy script
    // The close comes about 200 ms into a script that runs for 1500 ms, so the click is still
    // unanswered. A step cut off by the close and a click begun after it fail with different
    // messages.
    ASSERT_TRUE(await(framework::close_webview(*view)));
    EXPECT_EQ(pending.get(), "failed: The browser didn't run the step");
    EXPECT_EQ(click(*view, 10, 10), "failed: The webview was closed.");
}

// WebKit drops some of a hidden view's events (a press is lost, its release arrives): a hidden pane is
// refused all input rather than given half a click.
TEST(PaneInput, AHiddenPaneIsRefusedInputAndTakesItOnceShown) {
    auto pane = input_page();
    ASSERT_EQ(
        step(pane, "const f = document.getElementById('field'); f.focus(); f.select(); window.log = []; 1"),
        "1");
    ASSERT_TRUE(await(commands::browser::browser_hide(window_app())));
    const std::string refused = "failed: " + std::string(browser::kPaneHidden);
    EXPECT_EQ(click(pane, 160, 70), refused);
    EXPECT_EQ(call(pane, "Input.insertText", R"({"text":"hidden"})"), refused);
    EXPECT_EQ(call(pane, "Input.dispatchKeyEvent", R"({"type":"keyUp","key":"Enter"})"), refused);
    // Scripts still run in the hidden page, so it can be asked directly: nothing was logged, and
    // the selected "old" would have been replaced had the text arrived.
    EXPECT_EQ(step(pane, "[window.log.length, document.getElementById('field').value]"), R"([0,"old"])");
    // Right after the show: the click waits until the pane has drawn again, or its press is lost too.
    show_pane();
    EXPECT_EQ(click(pane, 160, 70), "clicked");
    // The single entry shows that the click made after the show arrived whole, and that none of
    // the refused input was kept back and delivered later.
    EXPECT_EQ(step(pane, "seen('click').map(o => o.trusted)"), "[true]");
}

}  // namespace
}  // namespace velmoran::testing
