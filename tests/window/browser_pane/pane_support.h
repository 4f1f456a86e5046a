// pane_support.h: the browser pane's window tests share one pane (there is one per window): showing it,
// loading a fixture in it, its page steps, the "browser-page" events it sent, and the main page.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "browser/pane.h"
#include "framework/webviews.h"
#include "web/page_step.h"
#include "window_test_host.h"

namespace velmoran::testing {

// Every "browser-page" payload emitted since the first call, as its JSON text.
Lines& page_events();

// browser_show with these bounds; the pane it shows.
framework::Webview show_pane(browser::Bounds bounds = {0, 0, 640, 480});
// Navigates the pane to a fixture and waits for the load's end event.
void load_fixture(const framework::Webview& pane, std::string_view fixture);
// Whether `line` is among the events from the `from`th on, waiting a bounded time for it.
bool event_after(std::size_t from, const std::string& line);
// The event a load of `url` ends with.
std::string load_end(std::string_view url);

std::string text_of(const browser::StepAnswer& answer);
// A script in the pane's page world; its JSON text or "failed: <sentence>".
std::string step(const framework::Webview& view, std::string script);

// A script in the main page (the app's own view), its JSON text.
std::string main_page(std::string script);

// Asks the page until `script` gives `expected`, a bounded number of times: for what the page does on its
// own time (a navigation it was sent, a cookie read back).
bool page_comes_to(const framework::Webview& view, const std::string& script, const std::string& expected);

}  // namespace velmoran::testing
