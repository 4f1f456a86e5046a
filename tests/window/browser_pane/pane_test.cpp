// The browser pane on the real window: made by the first show and kept, placed at least 1 × 1, its loads
// and titles reported, new windows opened in the pane itself, other schemes refused, no way into the app,
// and its profile kept on disk.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "browser/pane.h"
#include "commands/browser_pane.h"
#include "framework/gtk/child_views.h"
#include "pane_support.h"

namespace velmoran::testing {
namespace {

using framework::Webview;
using namespace std::chrono_literals;

std::optional<Webview> find_pane() {
    return await(framework::find_webview(window_app().webviews(), std::string(browser::kPaneLabel)));
}

// The pane widget's place in the window and whether it is drawn, as "x y width height mapped", once GTK
// has laid it out as `expected` says (or as it is after a bounded wait).
std::string placed(const Webview& pane, const std::string& expected) {
    std::string seen;
    for (int i = 0; i < 100; ++i) {
        std::atomic<bool> done{false};
        auto posted = framework::run_on_ui(pane, [&seen, &done](WebKitWebView* view) {
            GtkWidget* widget = GTK_WIDGET(view);
            GtkAllocation a;
            gtk_widget_get_allocation(widget, &a);
            // Where it is in the window: the overlay gives each child a window of its own at its place.
            int x = -1;
            int y = -1;
            gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
            seen = std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(a.width) + " " +
                   std::to_string(a.height) +
                   (gtk_widget_get_mapped(GTK_WIDGET(view)) ? " mapped" : " unmapped");
            done = true;
        });
        if (!posted) return "failed: " + posted.error().message;
        while (!done)
            std::this_thread::sleep_for(1ms);
        if (seen == expected) break;
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

// Runs first: nothing has made the pane yet.
TEST(Pane, HidingBeforeAnyShowAnswersAndMakesNothing) {
    ASSERT_FALSE(find_pane()) << "a pane was there before any show";
    EXPECT_TRUE(await(commands::browser::browser_hide(window_app())));
    EXPECT_FALSE(find_pane());
}

TEST(Pane, ShowsAtLeastOnePixelAndASecondShowMovesTheSamePage) {
    auto pane = show_pane({10, 20, 0, -5});
    EXPECT_EQ(placed(pane, "10 20 1 1 mapped"), "10 20 1 1 mapped");
    load_fixture(pane, "/plain.html");
    ASSERT_EQ(step(pane, "window.mark = 'same page'"), R"("same page")");
    auto again = show_pane({30.4, 40.6, 300, 200});
    EXPECT_EQ(placed(again, "30 41 300 200 mapped"), "30 41 300 200 mapped");
    EXPECT_EQ(step(again, "[window.mark, location.pathname]"), R"(["same page","/plain.html"])");
    EXPECT_TRUE(await(commands::browser::browser_hide(window_app())));
    EXPECT_EQ(placed(pane, "30 41 300 200 unmapped"), "30 41 300 200 unmapped");
    EXPECT_EQ(step(pane, "window.mark"), R"("same page")") << "hiding lost the page";
    show_pane({0, 0, 640, 480});
    EXPECT_EQ(placed(pane, "0 0 640 480 mapped"), "0 0 640 480 mapped");
}

TEST(Pane, ReportsEachLoadsStartAndEndAndEachTitle) {
    auto pane = show_pane();
    const std::string url = fixture_url("/plain.html?events");
    const std::string start = R"({"url":")" + url + R"(","title":null,"loading":true})";
    const std::size_t before = page_events().all().size();
    ASSERT_TRUE(await(framework::navigate(pane, url)));
    ASSERT_TRUE(event_after(before, load_end(url)));
    EXPECT_TRUE(event_after(before, R"({"url":null,"title":"plain","loading":null})"));
    ASSERT_EQ(step(pane, "document.title = 'changed by the page'"), R"("changed by the page")");
    EXPECT_TRUE(event_after(before, R"({"url":null,"title":"changed by the page","loading":null})"));
    // The start comes before the end of the same load.
    auto all = page_events().all();
    auto from = all.begin() + static_cast<std::ptrdiff_t>(before);
    auto started = std::find(from, all.end(), start);
    auto ended = std::find(from, all.end(), load_end(url));
    EXPECT_NE(started, all.end());
    EXPECT_LT(started - all.begin(), ended - all.begin());
}

TEST(Pane, NewWindowsOpenInThePaneAndOtherSchemesDoNothing) {
    auto pane = show_pane();
    load_fixture(pane, "/pane/links.html");
    const int windows = toplevels();
    const std::size_t before = page_events().all().size();
    // The refused ones first: had any of them gone anywhere, the pane would have left the page or
    // reported it before the good link's load below.
    for (std::string_view id : {"mail-blank", "mail", "file", "data", "file-blank"})
        EXPECT_EQ(step(pane, "document.getElementById('" + std::string(id) + "').click(); location.pathname"),
                  R"("/pane/links.html")")
            << id;
    EXPECT_EQ(step(pane, "window.open('about:blank#x') === null && window.open('data:text/html,x') === null"),
              "true");
    ASSERT_EQ(step(pane, "document.getElementById('blank').click(); 'clicked'"), R"("clicked")");
    const std::string blank = fixture_url("/plain.html?blank");
    EXPECT_TRUE(event_after(before, R"({"url":")" + blank + R"(","title":null,"loading":true})"));
    ASSERT_TRUE(event_after(before, load_end(blank)));
    EXPECT_EQ(step(pane, "location.search"), R"("?blank")");
    const std::size_t opening = page_events().all().size();
    ASSERT_EQ(step(pane, "window.open('/plain.html?opened'); 'opened'"), R"("opened")");
    const std::string opened = fixture_url("/plain.html?opened");
    ASSERT_TRUE(event_after(opening, load_end(opened)));
    EXPECT_EQ(step(pane, "location.search"), R"("?opened")");
    EXPECT_EQ(toplevels(), windows) << "a window opened";
    for (const auto& event : page_events().all())
        for (std::string_view scheme : {"mailto:", "file:", "data:", "about:blank#x"})
            EXPECT_EQ(event.find(scheme), std::string::npos) << event;
}

TEST(Pane, ItsPageHasNoWayIntoTheApp) {
    auto pane = show_pane();
    load_fixture(pane, "/plain.html?bridge");
    EXPECT_EQ(step(pane, "typeof window.__VELMORAN__ + ' ' + typeof window.webkit?.messageHandlers"),
              R"("undefined undefined")");
    ASSERT_EQ(step(pane,
                   "window.answer = 'pending'; fetch('ipc://localhost/app_version', {method: 'POST', "
                   "body: '{}'}).then(() => window.answer = 'answered', () => window.answer = 'refused'); 0"),
              "0");
    EXPECT_TRUE(page_comes_to(pane, "window.answer", R"("refused")"));
    EXPECT_FALSE(await(framework::navigate(pane, "ipc://localhost/app_version")));
}

TEST(Pane, ItsCookiesAreThereWhenItsProfileIsOpenedAfresh) {
    auto pane = show_pane();
    load_fixture(pane, "/plain.html?cookies");
    ASSERT_EQ(step(pane, "document.cookie = 'kept=yes; max-age=3600; path=/'; document.cookie"),
              R"("kept=yes")");
    // Closed, the pane's web context goes; the next show reads the profile from its folder.
    ASSERT_TRUE(await(framework::close_webview(pane)));
    ASSERT_FALSE(find_pane());
    auto reopened = show_pane();
    load_fixture(reopened, "/plain.html?cookies-again");
    EXPECT_TRUE(page_comes_to(reopened, "document.cookie", R"("kept=yes")"));
    EXPECT_TRUE(std::filesystem::exists(window_app().paths().data_dir / "browser" / "cookies.sqlite"));
}

}  // namespace
}  // namespace velmoran::testing
