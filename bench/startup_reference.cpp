// startup_reference: the least a WebKitGTK program must do to show the frontend, as the yardstick of the
// start-up benchmark. One window of the product's size, one web view in a web context of its own, the
// built frontend served from plain files through an app:// scheme, and the product's page script,
// without which the frontend draws nothing, against an ipc:// scheme that refuses every call at once:
// no asset table, no core, no instance lock, no setup. It carries the same load probe as the product's
// window.
//
//   startup_reference DIST BRIDGE    DIST: the built frontend (the build's frontend/dist);
//                                    BRIDGE: the page script (src/framework/gtk/bridge.js)
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/gtk/load_probe.h"

namespace {

namespace fs = std::filesystem;
using velmoran::framework::gtk::LoadProbe;

fs::path g_dist;

std::string_view content_type(const fs::path& file) {
    std::string ext = file.extension().string();
    if (ext == ".html") return "text/html";
    if (ext == ".js") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

// Every call is refused as one the core does not know, as quickly as an answer can be made.
void refuse(WebKitURISchemeRequest* request, gpointer) {
    static const char kBody[] = "\"Command not found\"";
    GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
    webkit_uri_scheme_response_set_status(response, 400, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/json");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    fs::path file = g_dist / path.substr(1);
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &bytes, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     std::string(content_type(file)).c_str());
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: startup_reference DIST BRIDGE\n");
        return 2;
    }
    g_dist = argv[1];
    gchar* bridge = nullptr;
    if (!g_file_get_contents(argv[2], &bridge, nullptr, nullptr)) {
        std::fprintf(stderr, "startup_reference: cannot read %s\n", argv[2]);
        return 2;
    }
    gtk_init(&argc, &argv);
    std::unique_ptr<LoadProbe> probe = LoadProbe::from_environment();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velmoran");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", refuse, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"app", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(bridge);
    if (probe) probe->observe(content);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    if (probe) probe->follow(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
