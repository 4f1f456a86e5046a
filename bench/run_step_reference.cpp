// bench_run_step_reference: the yardstick of bench_run_step. One GTK window with one WebKitGTK view on
// the same page, and the same `document.title` steps evaluated straight on the main thread, each begun
// from the completion of the one before: no worker thread, no posting, no channel.
//
// Prints one line: {"p50_us":..,"p99_us":..,"steps":..}
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first 200 answers are timed like the others but dropped, so a full run makes 2200
// evaluations and keeps 2000 figures.
constexpr int kWarmUp = 200;
constexpr int kSteps = 2000;
constexpr const char* kPage = "data:text/html,<title>bench</title><p>step</p>";

// Lives on main's stack and reaches the callbacks as a plain pointer, which holds because they run
// inside gtk_main, before main returns.
struct Run {
    WebKitWebView* view = nullptr;
    int done = 0;
    // One start time is enough, since no step begins before the previous one has been answered.
    Clock::time_point start;
    std::vector<double> micros;
    int failed = 0;
};

void next(Run& run);

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    // Read before the result is fetched and turned into JSON, so neither is counted in the step's
    // time.
    auto spent = std::chrono::duration<double, std::micro>(Clock::now() - run.start).count();
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::fprintf(stderr, "step failed: %s\n", error->message);
        g_error_free(error);
        run.failed = 1;
        gtk_main_quit();
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    g_free(json);
    g_object_unref(value);
    // Compares the count from before this step: with done at 199 the figure is dropped, at 200 the
    // first one is kept, and at 2199 the last, leaving done at 2200.
    if (run.done++ >= kWarmUp) run.micros.push_back(spent);
    if (run.done == kWarmUp + kSteps) {
        gtk_main_quit();
        return;
    }
    next(run);
}

void next(Run& run) {
    run.start = Clock::now();
    // The -1 length marks the script as null-terminated.
    webkit_web_view_evaluate_javascript(run.view, "document.title", -1, nullptr, nullptr, nullptr, answered,
                                        &run);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Run run;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    WebKitWebContext* context = webkit_web_context_new();
    run.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    // The view holds its own reference to the context, so ours can go.
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
    gtk_widget_show_all(window);
    // The finished load starts the chain of steps; each answer then begins the next.
    g_signal_connect(run.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) next(*static_cast<Run*>(data));
                     }),
                     &run);
    webkit_web_view_load_uri(run.view, kPage);
    gtk_main();
    // A failed step ends the loop early, so no figures are printed from a partial run.
    if (run.failed) return 1;
    std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"steps\":%d}\n",
                velmoran::bench::percentile(run.micros, 0.5), velmoran::bench::percentile(run.micros, 0.99),
                kSteps);
    return 0;
}
