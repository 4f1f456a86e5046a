// ui_reference: the bare WebKitGTK program beside which bench/ui.mjs measures the product's chat screen.
// One window of the product's size and one web view, nothing else: no framework, no core, no frontend.
//
//   ui_reference stream STAMPS.js PIECES.jsonl INTERVAL_MS OUT.json
//       a page holding one <pre>; each piece of PIECES.jsonl (one JSON string a line) is appended to it
//       from the program's main loop, one every INTERVAL_MS on a fixed schedule, the way the product's
//       window hands its page a channel message. The page keeps its end in view, as a chat shows the
//       newest text: text appended below the fold is never drawn, and timing its paint would time
//       nothing. STAMPS.js (the bench's page-side stamps, the script the
//       bench also puts into the product's page) stamps each piece on arrival and at the next paint.
//       Once every piece is in and a second has passed, the stamps go to OUT.json and the program ends.
//   ui_reference static PAGE.html
//       shows PAGE.html, prints "shown" once it has loaded, and idles until it is ended.
//   ui_reference terminal PAGE.html BYTES OUT.json
//       shows PAGE.html (an xterm.js terminal that defines window.__feed and sets window.__done once the
//       last line is drawn), then hands it BYTES in pieces of 8 KiB, as the product's core reads a
//       terminal, each as soon as the main loop is free again; the page's result goes to OUT.json. It
//       paints the way the product's window does on this machine (the same choice, made at start).
//   ui_reference snapshot PAGE.html COUNT
//       shows PAGE.html scrolled to its end, then takes WebKit's own snapshot of the visible window COUNT
//       times, one after the other, each encoded as a JPEG of quality 85 by gdk-pixbuf; prints
//       "snapshot MS BYTES" for each and ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "framework/gtk/painting.h"

namespace {

using Clock = std::chrono::steady_clock;

// Scrolls to the end once in the next frame, however many pieces came before it: as the product's chat,
// which lays out once a frame rather than once a piece.
const std::string kKeepEndInView =
    "if(!window.__pinned){window.__pinned=true;requestAnimationFrame(()=>{window.__pinned=false;"
    "const e=document.scrollingElement;e.scrollTop=e.scrollHeight;});}";

constexpr const char* kStreamPage =
    "<!doctype html><html><head><meta charset=utf-8><style>body{font:15px sans-serif;margin:24px}"
    "pre{white-space:pre-wrap}</style></head><body><pre id=out></pre></body></html>";

std::string read_file(const char* path) {
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &bytes, &size, nullptr)) {
        std::fprintf(stderr, "ui_reference: cannot read %s\n", path);
        std::exit(2);
    }
    std::string text(bytes, size);
    g_free(bytes);
    return text;
}

WebKitWebView* make_window(WebKitUserContentManager* content) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velmoran");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    return view;
}

struct Stream {
    WebKitWebView* view = nullptr;
    std::vector<std::string> pieces;  // each a JSON string literal
    std::chrono::milliseconds interval{10};
    Clock::time_point start;
    std::size_t next = 0;
    std::string out;
};
Stream g_stream;

void write_results(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::fprintf(stderr, "ui_reference: the stamps could not be read: %s\n", error->message);
        std::exit(1);
    }
    char* text = jsc_value_to_string(value);
    if (!g_file_set_contents(g_stream.out.c_str(), text, -1, nullptr)) std::exit(1);
    g_free(text);
    g_object_unref(value);
    gtk_main_quit();
}

gboolean finish(gpointer) {
    const char* script = "JSON.stringify(window.__uiBench.finish())";
    webkit_web_view_evaluate_javascript(g_stream.view, script, -1, nullptr, nullptr, nullptr, write_results,
                                        nullptr);
    return G_SOURCE_REMOVE;
}

// When piece `i` is due. The index is made signed first: a duration with an unsigned count would turn a
// time already past into one far ahead.
Clock::time_point due(std::size_t i) {
    return g_stream.start + g_stream.interval * static_cast<std::int64_t>(i);
}

// Hands the page every piece that is due, then sleeps until the next one is.
gboolean feed(gpointer) {
    const auto now = Clock::now();
    while (g_stream.next < g_stream.pieces.size() && due(g_stream.next) <= now) {
        const std::string script = "window.__uiBench.arrived();document.getElementById('out').append(" +
                                   g_stream.pieces[g_stream.next++] + ");" + kKeepEndInView;
        webkit_web_view_evaluate_javascript(g_stream.view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (g_stream.next == g_stream.pieces.size()) {
        g_timeout_add(1000, finish, nullptr);
        return G_SOURCE_REMOVE;
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(due(g_stream.next) - Clock::now()).count();
    g_timeout_add(static_cast<guint>(wait > 0 ? wait : 0), feed, nullptr);
    return G_SOURCE_REMOVE;
}

struct TerminalFeed {
    bool on = false;
    std::string bytes;
    std::size_t next = 0;
    std::string out;
};
TerminalFeed g_terminal;
constexpr std::size_t kTerminalPiece = 8192;

// The piece from `at`, ended before a UTF-8 continuation byte so that each piece is whole text.
std::size_t piece_end(const std::string& bytes, std::size_t at) {
    std::size_t end = std::min(bytes.size(), at + kTerminalPiece);
    while (end < bytes.size() && end > at && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void terminal_result(GObject* view, GAsyncResult* result, gpointer);

gboolean poll_terminal(gpointer) {
    webkit_web_view_evaluate_javascript(g_stream.view, "window.__done ? JSON.stringify(window.__done) : ''",
                                        -1, nullptr, nullptr, nullptr, terminal_result, nullptr);
    return G_SOURCE_REMOVE;
}

void terminal_result(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::fprintf(stderr, "ui_reference: the terminal's result could not be read: %s\n", error->message);
        std::exit(1);
    }
    char* text = jsc_value_to_string(value);
    const bool done = text[0] != '\0';
    if (done && !g_file_set_contents(g_terminal.out.c_str(), text, -1, nullptr)) std::exit(1);
    g_free(text);
    g_object_unref(value);
    if (done)
        gtk_main_quit();
    else
        g_timeout_add(50, poll_terminal, nullptr);
}

gboolean feed_terminal(gpointer) {
    if (g_terminal.next >= g_terminal.bytes.size()) {
        g_timeout_add(50, poll_terminal, nullptr);
        return G_SOURCE_REMOVE;
    }
    const std::size_t end = piece_end(g_terminal.bytes, g_terminal.next);
    const std::string script =
        "window.__feed(" +
        json_string(std::string_view(g_terminal.bytes).substr(g_terminal.next, end - g_terminal.next)) + ");";
    g_terminal.next = end;
    webkit_web_view_evaluate_javascript(g_stream.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

struct Snapshots {
    bool on = false;
    int left = 0;
    Clock::time_point start;
};
Snapshots g_snapshots;

gboolean take_snapshot(gpointer);

void snapshot_taken(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface) {
        std::fprintf(stderr, "ui_reference: no snapshot: %s\n", error ? error->message : "");
        std::exit(1);
    }
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
    gchar* jpeg = nullptr;
    gsize size = 0;
    if (!pixbuf ||
        !gdk_pixbuf_save_to_buffer(pixbuf, &jpeg, &size, "jpeg", nullptr, "quality", "85", nullptr)) {
        std::fprintf(stderr, "ui_reference: the snapshot could not be encoded\n");
        std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_snapshots.start).count();
    std::printf("snapshot %.2f %zu %dx%d\n", ms, static_cast<std::size_t>(size), width, height);
    std::fflush(stdout);
    g_free(jpeg);
    g_object_unref(pixbuf);
    cairo_surface_destroy(surface);
    if (--g_snapshots.left > 0)
        g_timeout_add(200, take_snapshot, nullptr);
    else
        gtk_main_quit();
}

gboolean take_snapshot(gpointer) {
    g_snapshots.start = Clock::now();
    webkit_web_view_get_snapshot(g_stream.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, snapshot_taken, nullptr);
    return G_SOURCE_REMOVE;
}

void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer mode) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (g_snapshots.on) {
        // At the end of the conversation, as the product's chat opens it; a moment to draw it there.
        const char* script = "document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;";
        webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        g_timeout_add(1000, take_snapshot, nullptr);
        return;
    }
    if (g_terminal.on) {
        // A moment for the first frames, as the product's terminal has had before the command.
        g_timeout_add(
            500,
            [](gpointer) -> gboolean {
                g_idle_add(feed_terminal, nullptr);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        return;
    }
    if (mode) {
        std::printf("shown\n");
        std::fflush(stdout);
        return;
    }
    // A moment for the first frames, as the product's page has had before its answer starts.
    g_stream.start = Clock::now() + std::chrono::milliseconds(500);
    g_timeout_add(500, feed, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const bool stream = argc == 6 && std::strcmp(argv[1], "stream") == 0;
    const bool snapshot = argc == 4 && std::strcmp(argv[1], "snapshot") == 0;
    const bool terminal = argc == 5 && std::strcmp(argv[1], "terminal") == 0;
    const bool shown = (argc == 3 && std::strcmp(argv[1], "static") == 0) || snapshot || terminal;
    if (!stream && !shown) {
        std::fprintf(stderr,
                     "usage: ui_reference stream STAMPS.js PIECES.jsonl INTERVAL_MS OUT.json\n"
                     "       ui_reference static PAGE.html\n"
                     "       ui_reference terminal PAGE.html BYTES OUT.json\n"
                     "       ui_reference snapshot PAGE.html COUNT\n");
        return 2;
    }
    if (snapshot) {
        g_snapshots.on = true;
        g_snapshots.left = std::max(1, std::atoi(argv[3]));
    }
    if (terminal) {
        // Before any thread: the product makes the same choice first thing, and its terminal is drawn
        // on the CPU wherever the GL renders in software.
        velmoran::framework::gtk::choose_painting();
        g_terminal.on = true;
        g_terminal.bytes = read_file(argv[3]);
        g_terminal.out = argv[4];
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (stream) {
        const std::string stamps = read_file(argv[2]);
        WebKitUserScript* script =
            webkit_user_script_new(stamps.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        std::istringstream lines(read_file(argv[3]));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) g_stream.pieces.push_back(line);
        g_stream.interval = std::chrono::milliseconds(std::atoi(argv[4]));
        g_stream.out = argv[5];
    }
    WebKitWebView* view = make_window(content);
    g_object_unref(content);
    g_stream.view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), shown ? GINT_TO_POINTER(1) : nullptr);
    if (stream) {
        webkit_web_view_load_html(view, kStreamPage, "about:blank");
    } else {
        gchar* uri = g_filename_to_uri(argv[2], nullptr, nullptr);
        webkit_web_view_load_uri(view, uri);
        g_free(uri);
    }
    gtk_main();
    return 0;
}
