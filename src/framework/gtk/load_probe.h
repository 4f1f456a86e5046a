// load_probe.h: what the start-up benchmark measures of a window's first page load: when the page first
// painted content, and how long the main loop's iterations took until then. Off unless the environment
// names a report file; the product's window and the benchmark's reference program use the same probe.
#pragma once
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::framework::gtk {

// Set to a file path, a window writes one JSON line there once its page has loaded and drawn text:
//   {"text_frame_epoch_ms":<when>, "contentful_paint_epoch_ms":<when or null>, "loop_iterations":<n>,
//    "longest_iteration_ms":<ms>, "iterations_over_16ms":<n>, "long_iterations":[[<start>,<ms>],...],
//    "before_loop_ms":<ms>}
// A "when" is the wall clock in milliseconds since 1970, so the caller can subtract its own start time:
// the start of the first frame drawn after the page's text became non-empty, and WebKit's first contentful
// paint if it recorded one within two frames after that. A long iteration's start counts from the loop's
// first iteration; "before_loop_ms" is the time from the probe's creation to that first iteration.
inline constexpr const char* kLoadReportVariable = "VELMORAN_LOAD_REPORT";

class LoadProbe {
public:
    // A probe when kLoadReportVariable is set, else nothing. Create it before the window, on the main
    // thread: it watches every main-loop iteration from then on.
    static std::unique_ptr<LoadProbe> from_environment();
    ~LoadProbe();
    LoadProbe(const LoadProbe&) = delete;
    LoadProbe& operator=(const LoadProbe&) = delete;

    // Adds the paint observer to the page's content manager (before the view is made with it) and
    // follows the view's load.
    void observe(WebKitUserContentManager* content);
    void follow(WebKitWebView* view);

private:
    explicit LoadProbe(std::string report_path);
    static gint poll(GPollFD* fds, guint count, gint timeout_ms);
    static void on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    void finish_if_done();

    std::string report_path_;
    GPollFunc previous_poll_ = nullptr;
    gint64 created_us_ = 0;
    gint64 loop_started_us_ = 0;
    gint64 last_wake_us_ = 0;
    gint64 longest_us_ = 0;
    long iterations_ = 0;
    long over_limit_ = 0;
    std::vector<std::pair<gint64, gint64>> long_iterations_;  // start (from the loop's start) and length
    double text_frame_ms_ = 0;
    double contentful_paint_ms_ = 0;
    bool loaded_ = false;
    bool settled_ = false;  // two frames after the first frame with text
    bool reported_ = false;
};

}  // namespace velmoran::framework::gtk
