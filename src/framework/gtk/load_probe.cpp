#include "framework/gtk/load_probe.h"

#include <fmt/format.h>
#include <jsc/jsc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace velmoran::framework::gtk {

namespace {

// One frame at 60 Hz: an iteration longer than this is a frame the window could not draw.
constexpr gint64 kFrameUs = 16'000;
constexpr const char* kHandlerName = "velmoranLoadProbe";
// Enough to see where the long ones fall; a load with more than this many is slow all over.
constexpr std::size_t kKeptLongIterations = 32;

// Runs before the page's own scripts and reports, as wall-clock times, two signs that the page shows
// something: WebKit's first-contentful-paint entry, and the start of the first frame drawn after the
// page's text became non-empty. Both, because WebKit records no contentful paint for a page whose text is all
// inside form controls, as an application's buttons and fields often are.
constexpr const char* kPaintObserver = R"js(
(function () {
  function send(kind, time) {
    window.webkit.messageHandlers.velmoranLoadProbe.postMessage({ kind: kind, time: time });
  }
  if (typeof PerformanceObserver !== 'undefined') {
    new PerformanceObserver(function (list, observer) {
      list.getEntries().forEach(function (entry) {
        if (entry.name !== 'first-contentful-paint') return;
        observer.disconnect();
        send('contentful-paint', performance.timeOrigin + entry.startTime);
      });
    }).observe({ type: 'paint', buffered: true });
  }
  var watcher = new MutationObserver(function () {
    if (!document.body || document.body.innerText.trim() === '') return;
    watcher.disconnect();
    // Frame callbacks run just before the frame they belong to is drawn. Two frames later a contentful
    // paint, if WebKit records one for this page, has been reported too.
    requestAnimationFrame(function () {
      send('text-frame', performance.timeOrigin + performance.now());
      requestAnimationFrame(function () {
        requestAnimationFrame(function () { send('settled', 0); });
      });
    });
  });
  watcher.observe(document, { childList: true, subtree: true, characterData: true });
})();
)js";

// The poll function is global to the main context and takes no user data.
LoadProbe* g_probe = nullptr;

}  // namespace

std::unique_ptr<LoadProbe> LoadProbe::from_environment() {
    const char* path = std::getenv(kLoadReportVariable);
    if (!path || !*path || g_probe) return nullptr;
    return std::unique_ptr<LoadProbe>(new LoadProbe(path));
}

LoadProbe::LoadProbe(std::string report_path) : report_path_(std::move(report_path)) {
    created_us_ = g_get_monotonic_time();
    g_probe = this;
    previous_poll_ = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, &LoadProbe::poll);
}

LoadProbe::~LoadProbe() {
    g_main_context_set_poll_func(nullptr, previous_poll_);
    g_probe = nullptr;
}

// The time from waking up to the next poll is one iteration's work: dispatching what woke it.
gint LoadProbe::poll(GPollFD* fds, guint count, gint timeout_ms) {
    LoadProbe* self = g_probe;
    gint64 now = g_get_monotonic_time();
    if (self->last_wake_us_ == 0) {
        self->loop_started_us_ = now;
    } else if (!self->reported_) {
        gint64 busy = now - self->last_wake_us_;
        ++self->iterations_;
        if (busy > self->longest_us_) self->longest_us_ = busy;
        if (busy > kFrameUs) {
            ++self->over_limit_;
            if (self->long_iterations_.size() < kKeptLongIterations)
                self->long_iterations_.emplace_back(self->last_wake_us_ - self->loop_started_us_, busy);
        }
    }
    gint ready = self->previous_poll_(fds, count, timeout_ms);
    self->last_wake_us_ = g_get_monotonic_time();
    return ready;
}

void LoadProbe::observe(WebKitUserContentManager* content) {
    WebKitUserScript* script =
        webkit_user_script_new(kPaintObserver, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, fmt::format("script-message-received::{}", kHandlerName).c_str(),
                     G_CALLBACK(&LoadProbe::on_paint), this);
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
}

void LoadProbe::follow(WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(&LoadProbe::on_load), this);
}

void LoadProbe::on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer raw) {
    auto* self = static_cast<LoadProbe*>(raw);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(value)) return;
    JSCValue* kind = jsc_value_object_get_property(value, "kind");
    JSCValue* time = jsc_value_object_get_property(value, "time");
    if (jsc_value_is_string(kind) && jsc_value_is_number(time)) {
        // The page's own scripts can post here too; each sign is taken once.
        char* text = jsc_value_to_string(kind);
        std::string_view sign = text;
        double* into = sign == "contentful-paint" ? &self->contentful_paint_ms_
                       : sign == "text-frame"     ? &self->text_frame_ms_
                                                  : nullptr;
        if (into && *into == 0) *into = jsc_value_to_double(time);
        if (sign == "settled" && self->text_frame_ms_ != 0) self->settled_ = true;
        g_free(text);
    }
    g_object_unref(kind);
    g_object_unref(time);
    self->finish_if_done();
}

void LoadProbe::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer raw) {
    auto* self = static_cast<LoadProbe*>(raw);
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->loaded_ = true;
    self->finish_if_done();
}

void LoadProbe::finish_if_done() {
    if (reported_ || !loaded_ || !settled_) return;
    reported_ = true;
    std::string long_ones;
    for (const auto& [start, length] : long_iterations_)
        long_ones +=
            fmt::format("{}[{:.3f},{:.3f}]", long_ones.empty() ? "" : ",", start / 1000.0, length / 1000.0);
    std::string contentful = contentful_paint_ms_ == 0 ? "null" : fmt::format("{:.3f}", contentful_paint_ms_);
    std::string line = fmt::format(
        "{{\"text_frame_epoch_ms\":{:.3f},\"contentful_paint_epoch_ms\":{},\"loop_iterations\":{},"
        "\"longest_iteration_ms\":{:.3f},\"iterations_over_16ms\":{},\"long_iterations\":[{}],"
        "\"before_loop_ms\":{:.3f}}}\n",
        text_frame_ms_, contentful, iterations_, longest_us_ / 1000.0, over_limit_, long_ones,
        (loop_started_us_ - created_us_) / 1000.0);
    // Written aside and renamed, so a reader never sees half of it.
    std::string partial = report_path_ + ".part";
    std::ofstream(partial, std::ios::trunc) << line;
    std::rename(partial.c_str(), report_path_.c_str());
}

}  // namespace velmoran::framework::gtk
