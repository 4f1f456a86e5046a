// pane.h: the browser pane, the visible browser in window "main" that the user looks at and the assistant
// drives. Its own profile in the data folder "browser"; it reports its pages to the frontend as
// "browser-page" events, and links that ask for a new window open in the pane itself.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/runtime.h"
#include "framework/webviews.h"
#include "json/describe.h"
#include "url/url.h"
#include "web/address.h"

namespace velmoran::browser {

inline constexpr std::string_view kPaneLabel = "browser";
inline constexpr std::string_view kPaneFolder = "browser";
inline constexpr std::string_view kPageEvent = "browser-page";

// Where the pane sits: logical pixels of the main window's content area.
struct Bounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The payload of "browser-page": a load's start (loading true) or end (false) with the address, or a new
// title alone. What a notification does not carry is null.
struct BrowserPage {
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<bool> loading;
};

// What the pane needs of the app; the pane's handlers keep a copy for as long as it lives, which is
// the app's run, so what it points to must last that long.
struct PaneApp {
    framework::WebviewHost* webviews = nullptr;
    std::filesystem::path data_dir;  // the app's data folder; the profile goes in kPaneFolder there
    framework::Runtime* runtime = nullptr;
    // Sends "browser-page" to the frontend; a failed send is no failure of the pane's.
    std::function<void(const BrowserPage& page)> emit_page;
    // The resolver of the app's address checks, as it is when a check starts.
    std::function<std::shared_ptr<web::Resolver>()> resolver;
};

// The host's pixels for `bounds`: a width or height below 1 becomes 1.
framework::WebviewBounds pane_pixels(const Bounds& bounds);

// The pane, made at `bounds` on first use (later calls leave it where it is), or the failure: "The main
// window is missing", the data folder's, or "Couldn't open the browser: " and the host's sentence.
boost::asio::awaitable<Result<framework::Webview>> pane_webview(const PaneApp& app, const Bounds& bounds);

// Moves and sizes the pane (at least 1 × 1); the host's sentence on failure.
boost::asio::awaitable<Result<void>> place_pane(framework::Webview view, const Bounds& bounds);

// The pane's handlers. A page that asks for a new window gets none: an http or https address opens in
// the pane itself, from a task of its own; any other is dropped.
void pane_new_window(const PaneApp& app, std::string_view address);
void on_pane_page_load(const PaneApp& app, framework::PageLoad load, std::string_view address);
void on_pane_title(const PaneApp& app, std::string_view title);

// After the assistant opened an address the pane goes nowhere near this computer or the local network:
// the pane's own traffic passes no gate, so a page it chose could send it there by a redirect or a
// script. Each later navigation whose host names this computer or the local network, or resolves to
// an address there, is refused, until the user opens an address. One pane per app, so the rule is the
// process's. Each call starts a new turn of the rule.
void hold_pane_for_assistant(bool held);
bool pane_held_for_assistant();
// The pane's navigation rule: allow_navigation, and while the pane is held, no local host.
bool pane_allows(std::string_view address);
// The rest of the rule, for what pane_allows let pass while the pane is held: a host that is a name
// waits for the address check (web::check_address, on the runtime with the app's resolver), and goes
// on when the check passes and the turn of the rule it began in is still the current one. False
// (go on now) when nothing needs looking up.
bool pane_check(const PaneApp& app, std::string_view address, framework::NavigationAnswer answer);

// Navigates the pane, when there is one, to `address`; a missing pane or a failed navigation is dropped.
boost::asio::awaitable<void> open_in_pane(PaneApp app, url::Url address);

}  // namespace velmoran::browser

template <>
struct velmoran::json::Describe<velmoran::browser::Bounds> {
    using T = velmoran::browser::Bounds;
    static constexpr auto record =
        json::record<T>("Bounds", json::field("x", &T::x), json::field("y", &T::y),
                        json::field("width", &T::width), json::field("height", &T::height));
};

template <>
struct velmoran::json::Describe<velmoran::browser::BrowserPage> {
    using T = velmoran::browser::BrowserPage;
    static constexpr auto record =
        json::record<T>("BrowserPage", json::optional("url", &T::url), json::optional("title", &T::title),
                        json::optional("loading", &T::loading));
};
