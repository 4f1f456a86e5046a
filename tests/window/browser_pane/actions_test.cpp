// The assistant's commands on the pane's page: reading it (again while it says next to nothing), scrolling
// it and moving through its history, each waiting for the page to settle.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "browser/agent.h"
#include "commands/browser_actions.h"
#include "json/writer.h"
#include "pane_support.h"

namespace velmoran::testing {
namespace {

using framework::Webview;
using namespace std::chrono_literals;

// Settling in short steps and giving up after a second: the fixtures are static once loaded, and the
// one that never settles need not take the app's twelve seconds.
Webview quick_pane(std::string_view fixture) {
    static bool managed = [] {
        browser::SettleSettings quick;
        quick.first_wait = 100ms;
        quick.pause = 100ms;
        quick.poll_limit = 1s;
        window_app().manage(std::make_shared<browser::SettleSettings>(quick));
        return true;
    }();
    (void)managed;
    auto pane = show_pane({0, 0, 640, 480});
    load_fixture(pane, fixture);
    return pane;
}

std::string text(const Result<json::Value>& answer) {
    if (!answer) return "failed: " + answer.error().message;
    std::string out;
    json::write(out, *answer);
    return out;
}

std::string member(const Result<json::Value>& answer, std::string_view key) {
    if (!answer) return "failed: " + answer.error().message;
    const json::Value* value = answer->get(key);
    if (!value) return "";
    std::string out;
    json::write(out, *value);
    return out;
}

}  // namespace

TEST(PaneActions, AShortPageIsReadThreeTimesALongerOneOnce) {
    struct Case {
        std::string_view fixture;
        std::string_view text;
        std::string_view readings;
    };
    for (const Case& c :
         {Case{"/agent/short.html", R"("[1] link \"a\"\n")", "3"},
          Case{"/agent/short.html?long",
               R"("[1] link \"a\"\nEnough words on this page to be read at once.\n")", "1"}}) {
        auto pane = quick_pane(c.fixture);
        auto read = await(commands::browser::browser_read(window_app(), 0));
        EXPECT_EQ(member(read, "changing"), "false") << c.fixture;
        EXPECT_EQ(member(read, "text"), c.text);
        EXPECT_EQ(step(pane, "window.numbered"), c.readings) << c.fixture;
    }
}

TEST(PaneActions, APageThatNeverSettlesIsReadAsChanging) {
    quick_pane("/agent/growing.html");
    auto read = await(commands::browser::browser_read(window_app(), 0));
    EXPECT_EQ(member(read, "changing"), "true") << text(read);
    EXPECT_EQ(member(read, "text").find("\"A live feed"), 0u);
}

TEST(PaneActions, AnyDirectionButUpScrollsDownAndTheBottomIsTheLargestOffset) {
    auto pane = quick_pane("/agent/long.html");
    auto first = await(commands::browser::browser_scroll(window_app(), "DOWN"));
    EXPECT_EQ(member(first, "y"), "384") << text(first);  // round(0.8 × 480)
    const std::string bottom = member(first, "max");
    Result<json::Value> last = first;
    for (int i = 0; i < 10; ++i)
        last = await(commands::browser::browser_scroll(window_app(), "sideways"));
    EXPECT_EQ(member(last, "y"), bottom);
    auto up = await(commands::browser::browser_scroll(window_app(), "up"));
    EXPECT_EQ(member(up, "y"), std::to_string(std::stoi(bottom) - 384));
    (void)pane;
}

TEST(PaneActions, HistoryGoesBackAndForwardAndRefusesAnotherAction) {
    auto pane = quick_pane("/agent/long.html");
    load_fixture(pane, "/agent/short.html");
    auto back = await(commands::browser::browser_history(window_app(), "back"));
    EXPECT_EQ(member(back, "title"), R"("long")") << text(back);
    EXPECT_EQ(member(back, "ready"), R"("complete")");
    auto forward = await(commands::browser::browser_history(window_app(), "forward"));
    EXPECT_EQ(member(forward, "title"), R"("short")") << text(forward);
    ASSERT_EQ(step(pane, "window.mark = 1; 1"), "1");
    auto reload = await(commands::browser::browser_history(window_app(), "reload"));
    EXPECT_EQ(member(reload, "title"), R"("short")");
    EXPECT_EQ(step(pane, "typeof window.mark"), R"("undefined")");
    EXPECT_EQ(text(await(commands::browser::browser_history(window_app(), "Back"))),
              "failed: unknown action Back");
}

}  // namespace velmoran::testing
