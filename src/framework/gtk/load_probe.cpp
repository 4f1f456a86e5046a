#include "framework/gtk/load_probe.h"

#include <fmt/format.h>
#include <jsc/jsc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace velmoran::framework::gtk {

namespace {

// One frame at 60 Hz: an iteration longer than this is a frame the window could not draw.
constexpr gint64 kFrameUs = 16'000;
constexpr const char* kHandlerName = "velmoranLoadProbe";
// Enough to see where the long ones fall; a load with more than this many is slow all over.
constexpr std::size_t kKeptLongIterations = 32;

// Runs before the page's own scripts; reports the first contentful paint as wall-clock time.
constexpr const char* kPaintObserver = R"js(
(function () {
  if (typeof PerformanceObserver === 'undefined') return;
  new PerformanceObserver(function (list, observer) {
    list.getEntries().forEach(function (entry) {
      if (entry.name !== 'first-contentful-paint') return;
      observer.disconnect();
      window.webkit.messageHandlers.velmoranLoadProbe.postMessage(performance.timeOrigin + entry.startTime);
    });
  }).observe({ type: 'paint', buffered: true });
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
    if (!jsc_value_is_number(value) || self->paint_epoch_ms_ != 0) return;
    self->paint_epoch_ms_ = jsc_value_to_double(value);
    self->finish_if_done();
}

void LoadProbe::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer raw) {
    auto* self = static_cast<LoadProbe*>(raw);
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->loaded_ = true;
    self->finish_if_done();
}

void LoadProbe::finish_if_done() {
    if (reported_ || !loaded_ || paint_epoch_ms_ == 0) return;
    reported_ = true;
    std::string long_ones;
    for (const auto& [start, length] : long_iterations_)
        long_ones +=
            fmt::format("{}[{:.3f},{:.3f}]", long_ones.empty() ? "" : ",", start / 1000.0, length / 1000.0);
    std::string line = fmt::format(
        "{{\"paint_epoch_ms\":{:.3f},\"loop_iterations\":{},\"longest_iteration_ms\":{:.3f},"
        "\"iterations_over_16ms\":{},\"long_iterations\":[{}],\"before_loop_ms\":{:.3f}}}\n",
        paint_epoch_ms_, iterations_, longest_us_ / 1000.0, over_limit_, long_ones,
        (loop_started_us_ - created_us_) / 1000.0);
    // Written aside and renamed, so a reader never sees half of it.
    std::string partial = report_path_ + ".part";
    std::ofstream(partial, std::ios::trunc) << line;
    std::rename(partial.c_str(), report_path_.c_str());
}

}  // namespace velmoran::framework::gtk
