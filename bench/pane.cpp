// bench_pane: the assistant's pane commands on the real window. "read" on a page of 2,000 elements
// beside a bare script in the same view that walks the same elements and joins their text, the two
// taking turns; then what browser_click and browser_type spend beyond their fixed waits and the
// settle, with a settle of the same page timed alone, taking turns with them.
// Run through tests/window/xvfb_host.sh, which serves the page:
//   tests/window/xvfb_host.sh BUILD_DIR/bench/bench_pane
// Prints one JSON line with the medians and a summary line.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/agent.h"
#include "browser/pane.h"
#include "commands/browser_actions.h"
#include "commands/browser_pane.h"
#include "commands/page_reader.h"
#include "framework/webviews.h"
#include "stats.h"
#include "web/page_step.h"
#include "window_test_host.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmUp = 3;
constexpr int kRounds = 25;
constexpr int kActionRounds = 10;
constexpr double kReadLimitMs = 150;
constexpr double kReadRatioLimit = 3;

// What a reading walks, with no numbering, no boxes and no cutting: every element under the body,
// the text of each text node, and the name of each element one can act on, joined.
constexpr const char* kBareWalk = R"((() => {
  var out = [];
  var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (var node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === 3) { if (node.data.trim()) out.push(node.data.trim()); continue; }
    var tag = node.tagName;
    if (tag === "A" || tag === "BUTTON" || tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA")
      out.push(tag.toLowerCase() + " " + (node.getAttribute("aria-label") || node.textContent.trim()));
  }
  return out.join("\n").length;
})())";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ms(std::chrono::milliseconds wait) {
    return static_cast<double>(wait.count());
}

bool failed(const char* what, const Result<json::Value>& answer) {
    if (answer) return false;
    std::fprintf(stderr, "%s: %s\n", what, answer.error().message.c_str());
    return true;
}

int measure() {
    auto& app = testing::window_app();
    browser::SettleSettings settings;  // the app's own, so the settle timed alone is the commands' one
    app.manage(std::make_shared<browser::SettleSettings>(settings));
    auto shown = testing::await(commands::browser::browser_show(app, {0, 0, 1024, 768}));
    if (!shown) {
        std::fprintf(stderr, "browser_show: %s\n", shown.error().message.c_str());
        return 1;
    }
    auto pane = testing::await(framework::find_webview(app.webviews(), std::string(browser::kPaneLabel)));
    auto opened = testing::await(
        commands::browser::browser_navigate(app, testing::fixture_url("/agent/many.html"), false));
    if (!pane || failed("browser_navigate", opened)) return 1;
    auto count =
        testing::await(browser::run_step(*pane, "document.querySelectorAll('a, button, input').length"));
    if (!count || *count != "2000") {
        std::fprintf(stderr, "the page has %s elements, not 2000\n", count ? count->c_str() : "no");
        return 1;
    }

    std::vector<double> read_ms;
    std::vector<double> bare_ms;       // in the agent's own world, where "read" runs
    std::vector<double> bare_page_ms;  // in the page's world
    const auto agent_world = framework::ScriptWorld::isolated(std::string(browser::kAgentWorld));
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
        auto start = Clock::now();
        json::Value args = json::Object{{"maxChars", std::uint64_t{0}}};
        auto reading = testing::await(browser::agent_call(*pane, "read", std::move(args)));
        const double read = ms_since(start);
        if (failed("read", reading)) return 1;
        start = Clock::now();
        auto walked = testing::await(browser::run_step(*pane, kBareWalk, agent_world));
        const double bare = ms_since(start);
        start = Clock::now();
        auto in_page = testing::await(browser::run_step(*pane, kBareWalk));
        const double bare_page = ms_since(start);
        if (!walked || !in_page) {
            std::fprintf(stderr, "bare walk: %s\n", (walked ? in_page : walked).error().message.c_str());
            return 1;
        }
        if (i < kWarmUp) continue;
        read_ms.push_back(read);
        bare_ms.push_back(bare);
        bare_page_ms.push_back(bare_page);
    }

    // The acting commands on the same page: a click at the first button, typing into the first field
    // (no Enter), each beside a settle of the page alone.
    using commands::browser::kBeforeClick;
    using commands::browser::kBeforeTyping;
    std::vector<double> click_beyond;
    std::vector<double> type_beyond;
    std::vector<double> settle_ms;
    for (int i = 0; i < kActionRounds; ++i) {
        auto reading = testing::await(commands::browser::browser_read(app, 0));
        if (failed("browser_read", reading)) return 1;
        auto start = Clock::now();
        auto settled = testing::await(browser::settle(*pane, app.clock(), settings));
        const double settle = ms_since(start);
        start = Clock::now();
        auto click = testing::await(commands::browser::browser_click(app, 2));
        const double clicked = ms_since(start);
        if (failed("browser_click", click)) return 1;
        start = Clock::now();
        auto typed = testing::await(commands::browser::browser_type(app, 3, "twelve", false));
        const double typing = ms_since(start);
        if (failed("browser_type", typed)) return 1;
        (void)settled;
        settle_ms.push_back(settle);
        click_beyond.push_back(clicked - ms(kBeforeClick) - settle);
        type_beyond.push_back(typing - ms(kBeforeTyping));
    }

    const double read = bench::percentile(read_ms, 0.5);
    const double bare = bench::percentile(bare_ms, 0.5);
    const double bare_page = bench::percentile(bare_page_ms, 0.5);
    std::printf(
        "{\"read_p50_ms\":%.2f,\"read_p99_ms\":%.2f,\"bare_p50_ms\":%.2f,\"bare_page_p50_ms\":%.2f,"
        "\"ratio\":%.2f,\"rounds\":%d,\"settle_p50_ms\":%.1f,\"click_beyond_p50_ms\":%.1f,"
        "\"type_beyond_p50_ms\":%.1f}\n",
        read, bench::percentile(read_ms, 0.99), bare, bare_page, read / bare, kRounds,
        bench::percentile(settle_ms, 0.5), bench::percentile(click_beyond, 0.5),
        bench::percentile(type_beyond, 0.5));
    std::printf(
        "read of 2,000 elements: p50 %.1f ms (target < %.0f ms); the bare walk of the same elements in the "
        "agent's world %.1f ms (in the page's %.1f ms), ratio %.2f (target <= %.0f); browser_click beyond "
        "its %lld ms wait and the settle (p50 %.0f ms): %.1f ms; browser_type beyond its %lld ms wait: "
        "%.1f ms\n",
        read, kReadLimitMs, bare, bare_page, read / bare, kReadRatioLimit,
        static_cast<long long>(kBeforeClick.count()), bench::percentile(settle_ms, 0.5),
        bench::percentile(click_beyond, 0.5), static_cast<long long>(kBeforeTyping.count()),
        bench::percentile(type_beyond, 0.5));
    std::fflush(stdout);
    return read < kReadLimitMs && read / bare <= kReadRatioLimit ? 0 : 3;
}

}  // namespace

int main() {
    return velmoran::testing::run_on_window(measure);
}
