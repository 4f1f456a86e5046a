// bench_reader_reference: the yardstick of bench_reader. One GTK window with one WebKitGTK view of the
// reader's size, no proxy: the page loaded straight from its server, each load timed from its start to
// the answer of `document.body.innerText` evaluated once it has finished; then the agent's "sig" script
// evaluated back to back in an isolated world, each begun from the completion of the one before; then,
// given KEEP_FILE (evaluated once) and CALL_FILE, the short call the same way.
//
// Usage: bench_reader_reference URL SCRIPT_FILE [KEEP_FILE CALL_FILE]
// Prints one line: {"load_p50_ms":..,"sig_p50_us":..,"sig_p99_us":..,"kept_sig_p50_us":..}
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoads = 5;
constexpr int kWarmUp = 30;
constexpr int kSigs = 200;

struct Run {
    WebKitWebView* view = nullptr;
    std::string url;
    std::string script;
    std::string keep;  // empty: no second series
    std::string call;
    bool kept_series = false;  // the second series runs
    int loads = 0;
    int sigs = 0;
    bool blank = false;
    Clock::time_point start;
    std::vector<double> load_ms;
    std::vector<double> sig_us;
    std::vector<double> kept_us;
    int failed = 0;
};

void next_sig(Run& run);

void sig_answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    auto spent = std::chrono::duration<double, std::micro>(Clock::now() - run.start).count();
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (!value) {
        run.failed = 1;
        gtk_main_quit();
        return;
    }
    g_free(jsc_value_to_json(value, 0));
    g_object_unref(value);
    if (run.sigs++ >= kWarmUp) (run.kept_series ? run.kept_us : run.sig_us).push_back(spent);
    if (run.sigs == kWarmUp + kSigs) {
        if (run.kept_series || run.keep.empty()) {
            gtk_main_quit();
            return;
        }
        // The agent kept in the world, then the short calls.
        run.kept_series = true;
        run.sigs = 0;
        webkit_web_view_evaluate_javascript(
            run.view, run.keep.data(), static_cast<gssize>(run.keep.size()), "velmoran-agent", nullptr,
            nullptr, +[](GObject*, GAsyncResult*, gpointer data) { next_sig(*static_cast<Run*>(data)); },
            &run);
        return;
    }
    next_sig(run);
}

void next_sig(Run& run) {
    const std::string& script = run.kept_series ? run.call : run.script;
    run.start = Clock::now();
    webkit_web_view_evaluate_javascript(run.view, script.data(), static_cast<gssize>(script.size()),
                                        "velmoran-agent", nullptr, nullptr, sig_answered, &run);
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void text_answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value) {
        g_free(jsc_value_to_json(value, 0));
        g_object_unref(value);
    }
    run.load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.start).count());
    if (++run.loads == kLoads) {
        next_sig(run);
        return;
    }
    run.blank = true;
    webkit_web_view_load_uri(run.view, "about:blank");
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (run.blank) {
        run.blank = false;
        run.start = Clock::now();
        webkit_web_view_load_uri(view, run.url.c_str());
        return;
    }
    if (run.loads < kLoads)
        webkit_web_view_evaluate_javascript(view, "document.body.innerText", -1, nullptr, nullptr, nullptr,
                                            text_answered, &run);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: bench_reader_reference URL SCRIPT_FILE [KEEP_FILE CALL_FILE]\n");
        return 2;
    }
    Run run;
    run.url = argv[1];
    run.script = read_file(argv[2]);
    if (argc == 5) {
        run.keep = read_file(argv[3]);
        run.call = read_file(argv[4]);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    run.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
    gtk_widget_show_all(window);
    g_signal_connect(run.view, "load-changed", G_CALLBACK(load_changed), &run);
    run.blank = true;
    webkit_web_view_load_uri(run.view, "about:blank");
    gtk_main();
    if (run.failed) return 1;
    std::printf("{\"load_p50_ms\":%.2f,\"sig_p50_us\":%.1f,\"sig_p99_us\":%.1f,\"kept_sig_p50_us\":%.1f}\n",
                velmoran::bench::percentile(run.load_ms, 0.5), velmoran::bench::percentile(run.sig_us, 0.5),
                velmoran::bench::percentile(run.sig_us, 0.99), velmoran::bench::percentile(run.kept_us, 0.5));
    return 0;
}
