/*
 * Turns asynchronous pane commands, page scripts and page events into blocking calls that a test
 * can compare as plain values. One listener appends the pane's events to a process-wide list; a
 * caller notes the list's length before acting and afterwards searches only from there. Script
 * answers come back as JSON text, and failures share the same string behind "failed: ", so a
 * single equality check covers both.
 */
#include "pane_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "commands/browser_pane.h"
#include "framework/gtk/window_parts.h"

namespace velmoran::testing {

using namespace std::chrono_literals;

Lines& page_events() {
    // The initializer runs once, so there is one subscription however often this is called. The
    // list is never freed, which keeps the listener's pointer valid for late events.
    static Lines* events = [] {
        auto* lines = new Lines();
        on_window_event([lines](std::string_view event, std::string_view payload) {
            if (event == browser::kPageEvent) lines->push(std::string(payload));
        });
        return lines;
    }();
    return *events;
}

framework::Webview show_pane(browser::Bounds bounds) {
    // Subscribing before browser_show means the pane's very first load is recorded too.
    page_events();
    auto shown = await(commands::browser::browser_show(window_app(), bounds));
    if (!shown) throw std::runtime_error("browser_show failed: " + shown.error().message);
    auto pane = await(framework::find_webview(window_app().webviews(), std::string(browser::kPaneLabel)));
    if (!pane) throw std::runtime_error("no pane after browser_show");
    return *pane;
}

std::string load_end(std::string_view url) {
    return R"({"url":")" + std::string(url) + R"(","title":null,"loading":false})";
}

bool event_after(std::size_t from, const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
        auto all = page_events().all();
        // Clamping `from` gives an empty search when it lies past the end, instead of an iterator
        // outside the vector.
        if (std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(),
                      line) != all.end())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void load_fixture(const framework::Webview& pane, std::string_view fixture) {
    std::string url = fixture_url(fixture);
    // Counted before navigating: an earlier load of the same fixture left an identical end event,
    // which a search from 0 would accept at once.
    const std::size_t before = page_events().all().size();
    auto sent = await(framework::navigate(pane, url));
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(event_after(before, load_end(url))) << url;
}

std::string text_of(const browser::StepAnswer& answer) {
    return answer ? *answer : "failed: " + answer.error().message;
}

std::string step(const framework::Webview& view, std::string script) {
    return text_of(await(browser::run_step(view, std::move(script))));
}

namespace {

void main_page_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the promise that main_page passed as a raw pointer, so both return
    // paths free it.
    std::unique_ptr<std::promise<std::string>> answer(static_cast<std::promise<std::string>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        answer->set_value(std::string("failed: ") + (error ? error->message : ""));
        g_clear_error(&error);
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    answer->set_value(json ? json : "null");
    g_free(json);
    g_object_unref(value);
}

}  // namespace

std::string main_page(std::string script) {
    auto* answer = new std::promise<std::string>();
    auto future = answer->get_future();
    on_main_sync([&script, answer] {
        webkit_web_view_evaluate_javascript(framework::gtk::main_view(), script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                            main_page_done, answer);
    });
    // On a timeout the promise stays with the callback, so a late answer still has a live promise
    // to set.
    if (future.wait_for(10s) != std::future_status::ready) return "failed: no answer";
    return future.get();
}

bool page_comes_to(const framework::Webview& view, const std::string& script, const std::string& expected) {
    for (int i = 0; i < 100; ++i) {
        if (step(view, script) == expected) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace velmoran::testing
