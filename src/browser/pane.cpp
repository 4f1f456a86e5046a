#include "browser/pane.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "browser/navigation.h"
#include "web/address.h"

namespace velmoran::browser {

namespace asio = boost::asio;
using framework::PageLoad;
using framework::Webview;
using framework::WebviewBounds;

namespace {

// The window system keeps positions and sizes in 16 bits; a larger number (or one JSON wrote as 1e300)
// is held at the edge instead of overflowing the conversion.
constexpr double kPixelLimit = 32767;

int pixels(double value, double floor, int not_a_number) {
    if (std::isnan(value)) return not_a_number;
    return static_cast<int>(std::lround(std::clamp(value, floor, kPixelLimit)));
}

void emit_page(const PaneApp& app, const BrowserPage& page) {
    if (app.emit_page) app.emit_page(page);
}

struct AssistantHold {
    std::atomic<bool> held{false};
    // Counts the changes of the hold: a check begun before the latest one answers for a pane that the
    // assistant or the user has sent on since.
    std::atomic<std::uint64_t> turn{0};
};

AssistantHold& assistant_hold() {
    static AssistantHold hold;
    return hold;
}

asio::awaitable<void> check_held(std::shared_ptr<web::Resolver> resolver, url::Url address,
                                 std::uint64_t turn, framework::NavigationAnswer answer) {
    auto checked = co_await web::check_address(address, *resolver);
    const bool current = assistant_hold().turn.load() == turn && assistant_hold().held.load();
    answer(checked.has_value() && current);
}

// The address as our parser writes it; what it can't read goes as WebKit gave it.
std::string written(std::string_view address) {
    auto parsed = url::parse(address);
    return parsed ? parsed->href() : std::string(address);
}

// Made outside the coroutine: g++ 12 has destroyed a lambda's captures twice when it was made inside one.
framework::WebviewSpec pane_spec(const PaneApp& app, const Bounds& bounds) {
    framework::WebviewSpec spec;
    spec.label = std::string(kPaneLabel);
    spec.url = "about:blank";
    spec.data_folder = app.data_dir / kPaneFolder;
    spec.placement.bounds = pane_pixels(bounds);
    spec.navigation_filter = pane_allows;
    auto handle = std::make_shared<const PaneApp>(app);
    spec.navigation_check = [handle](std::string_view address, framework::NavigationAnswer answer) {
        return pane_check(*handle, address, std::move(answer));
    };
    spec.on_new_window = [handle](std::string_view address) { pane_new_window(*handle, address); };
    spec.on_page_load = [handle](PageLoad load, std::string_view address, std::string_view) {
        on_pane_page_load(*handle, load, address);
    };
    spec.on_title = [handle](std::string_view title) { on_pane_title(*handle, title); };
    spec.proxy.mode = framework::WebviewProxy::Mode::System;
    return spec;
}

}  // namespace

WebviewBounds pane_pixels(const Bounds& bounds) {
    return {pixels(bounds.x, -kPixelLimit, 0), pixels(bounds.y, -kPixelLimit, 0), pixels(bounds.width, 1, 1),
            pixels(bounds.height, 1, 1)};
}

asio::awaitable<Result<Webview>> pane_webview(const PaneApp& app, const Bounds& bounds) {
    std::string label(kPaneLabel);
    auto found = co_await framework::find_webview(*app.webviews, label);
    if (found) co_return std::move(*found);
    auto spec = pane_spec(app, bounds);
    auto made = co_await framework::create_webview(*app.webviews, std::move(spec));
    if (made) co_return std::move(*made);
    const std::string& why = made.error().message;
    if (why == framework::kMainWindowMissing) co_return tl::unexpected(std::move(made.error()));
    // Two shows at once: the other one made it, and this one uses it.
    if (why == framework::label_in_use_text(kPaneLabel)) {
        auto again = co_await framework::find_webview(*app.webviews, label);
        if (again) co_return std::move(*again);
    }
    co_return fail("Couldn't open the browser: {}", why);
}

asio::awaitable<Result<void>> place_pane(Webview view, const Bounds& bounds) {
    co_return co_await framework::set_bounds(std::move(view), pane_pixels(bounds));
}

void pane_new_window(const PaneApp& app, std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return;
    asio::co_spawn(app.runtime->executor(), open_in_pane(app, std::move(*parsed)), asio::detached);
}

void on_pane_page_load(const PaneApp& app, PageLoad load, std::string_view address) {
    if (load != PageLoad::Started && load != PageLoad::Finished) return;
    emit_page(app, BrowserPage{written(address), std::nullopt, load == PageLoad::Started});
}

void on_pane_title(const PaneApp& app, std::string_view title) {
    emit_page(app, BrowserPage{std::nullopt, std::string(title), std::nullopt});
}

asio::awaitable<void> open_in_pane(PaneApp app, url::Url address) {
    std::string label(kPaneLabel);
    auto pane = co_await framework::find_webview(*app.webviews, label);
    if (!pane) co_return;
    (void)co_await framework::navigate(std::move(*pane), address.href());
}

void hold_pane_for_assistant(bool held) {
    assistant_hold().held.store(held);
    assistant_hold().turn.fetch_add(1);
}

bool pane_held_for_assistant() {
    return assistant_hold().held.load();
}

bool pane_allows(std::string_view address) {
    if (!allow_navigation(address)) return false;
    if (!pane_held_for_assistant()) return true;
    auto parsed = url::parse(address);
    if (!parsed || parsed->scheme() == "about") return true;
    return !web::is_local_host_name(parsed->hostname());
}

bool pane_check(const PaneApp& app, std::string_view address, framework::NavigationAnswer answer) {
    // The turn first: a hold that changes after it is read makes the check's answer a refusal.
    const std::uint64_t turn = assistant_hold().turn.load();
    if (!pane_held_for_assistant()) return false;
    auto parsed = url::parse(address);
    if (!parsed || parsed->scheme() == "about") return false;
    // A numeric host is all pane_allows needs to see.
    if (parsed->ipv4() || parsed->ipv6()) return false;
    if (!app.runtime || !app.resolver) {
        answer(false);
        return true;
    }
    asio::co_spawn(app.runtime->executor(),
                   check_held(app.resolver(), std::move(*parsed), turn, std::move(answer)), asio::detached);
    return true;
}

}  // namespace velmoran::browser
