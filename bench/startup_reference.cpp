// startup_reference: the least a WebKitGTK program must do to show the frontend, as the yardstick of the
// start-up benchmark. One window of the product's size, one web view in a web context of its own, the
// built frontend served from plain files through an app:// scheme, and the product's page script,
// without which the frontend draws nothing, against an ipc:// scheme with no core behind it: no asset
// table, no instance lock, no setup. So that it draws the product's first screen, the ipc:// scheme
// answers each call from a file of answers the real core gave to the same calls on a fresh data
// folder, messages on the call's channels included; a call the file lacks is refused at once as one
// the core does not know. It carries the same load probe as the product's window.
//
//   startup_reference DIST BRIDGE [--answers FILE] [--record FILE]
//     DIST: the built frontend (the build's frontend/dist);
//     BRIDGE: the page script (src/framework/gtk/bridge.js);
//     --answers: the answers, tab-separated lines of three fields each, a call and what came back for it:
//         C <TAB> NAME <TAB> ARGS        ARGS as the page sends them, every channel written "__CHANNEL__"
//         M <TAB> N <TAB> MESSAGE        a message sent before the reply on the call's Nth channel (from 0)
//         R <TAB> STATUS <TAB> BODY      the reply: 200 and its JSON, or 400 and the refusal's JSON text
//       A call asked again takes the next answer given for it, the last one once they run out.
//     --record: appends each call the page makes, as NAME <TAB> ARGS, one a line.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/gtk/load_probe.h"
#include "framework/gtk/scheme_body.h"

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

struct Answer {
    int status = 400;
    std::string body;
    std::vector<std::pair<std::size_t, std::string>> messages;  // (channel's place in the call, message)
};

// Per call (name, tab, arguments with the channels unnamed): the answers in the order they were given.
std::map<std::string, std::deque<Answer>> g_answers;
std::FILE* g_record = nullptr;
WebKitWebView* g_view = nullptr;

constexpr std::string_view kChannel = "__CHANNEL__:";

// The ids of the channels a call's arguments carry, in order, and the arguments with each written as
// "__CHANNEL__", since the ids are the page's own count and need not repeat from run to run.
std::pair<std::vector<std::string>, std::string> unname_channels(std::string_view args) {
    std::vector<std::string> ids;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = args.find(kChannel); at != std::string_view::npos; at = args.find(kChannel, from)) {
        std::size_t digits = at + kChannel.size();
        std::size_t end = digits;
        while (end < args.size() && args[end] >= '0' && args[end] <= '9')
            ++end;
        out.append(args.substr(from, digits - 1 - from));
        if (end > digits) ids.emplace_back(args.substr(digits, end - digits));
        from = end;
    }
    out.append(args.substr(from));
    return {std::move(ids), std::move(out)};
}

bool load_answers(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    Answer* current = nullptr;
    std::string key;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        auto tab2 = tab == std::string::npos ? std::string::npos : line.find('\t', tab + 1);
        if (tab != 1 || tab2 == std::string::npos) continue;
        std::string first = line.substr(2, tab2 - 2), rest = line.substr(tab2 + 1);
        if (line[0] == 'C') {
            key = first + '\t' + unname_channels(rest).second;
            current = nullptr;
        } else if (line[0] == 'M' && !key.empty()) {
            if (!current) current = &g_answers[key].emplace_back();
            current->messages.emplace_back(std::strtoul(first.c_str(), nullptr, 10), rest);
        } else if (line[0] == 'R' && !key.empty()) {
            if (!current) current = &g_answers[key].emplace_back();
            current->status = std::atoi(first.c_str());
            current->body = rest;
            current = nullptr;
            key.clear();
        }
    }
    return true;
}

// The reply as the product's scheme gives it: status, JSON body, and the headers the page reads.
void reply(WebKitURISchemeRequest* request, int status, std::string body, const std::string& counts) {
    auto* held = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (status != 204) {
        webkit_uri_scheme_response_set_content_type(response, "application/json");
        soup_message_headers_append(headers, "Content-Type", "application/json");
    }
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Content-Type, X-Velmoran-Channels");
    if (status == 204) {
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    }
    if (!counts.empty()) soup_message_headers_append(headers, "X-Velmoran-Channels", counts.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Each call is answered from the file, as quickly as an answer can be made; one it lacks is refused as
// one the core does not know.
void answer(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        reply(request, 204, std::string(), std::string());
        return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with("/")) path.remove_prefix(1);
    char* unescaped = g_uri_unescape_string(std::string(path).c_str(), nullptr);
    std::string name = unescaped ? unescaped : "";
    g_free(unescaped);
    std::string args = velmoran::framework::gtk::scheme_request_body(request);
    if (args.empty()) args = "{}";
    if (g_record) {
        std::fprintf(g_record, "%s\t%s\n", name.c_str(), args.c_str());
        std::fflush(g_record);
    }
    auto [ids, unnamed] = unname_channels(args);
    auto found = g_answers.find(name + '\t' + unnamed);
    if (found == g_answers.end()) {
        reply(request, 400, "\"Command not found\"", std::string());
        return;
    }
    std::deque<Answer>& queue = found->second;
    Answer given = queue.front();
    if (queue.size() > 1) queue.pop_front();
    std::vector<std::size_t> sent(ids.size(), 0);
    for (const auto& [place, message] : given.messages) {
        if (place >= ids.size()) continue;
        std::string script =
            "window.__VELMORAN__&&window.__VELMORAN__.__deliver(" + ids[place] + "," + message + ")";
        webkit_web_view_evaluate_javascript(g_view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        ++sent[place];
    }
    std::string counts;
    for (std::size_t i = 0; i < ids.size(); ++i)
        counts += (counts.empty() ? "" : ",") + ids[i] + "=" + std::to_string(sent[i]);
    reply(request, given.status, std::move(given.body), counts);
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
    bool usable = argc >= 3 && argc % 2 == 1;
    for (int i = 3; usable && i + 1 < argc; i += 2) {
        std::string_view option = argv[i];
        if (option == "--answers") {
            usable = load_answers(argv[i + 1]);
            if (!usable) std::fprintf(stderr, "startup_reference: cannot read %s\n", argv[i + 1]);
        } else if (option == "--record" && !g_record) {
            g_record = std::fopen(argv[i + 1], "a");
            usable = g_record != nullptr;
            if (!usable) std::fprintf(stderr, "startup_reference: cannot write %s\n", argv[i + 1]);
        } else {
            usable = false;
        }
    }
    if (!usable) {
        std::fprintf(stderr, "usage: startup_reference DIST BRIDGE [--answers FILE] [--record FILE]\n");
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
    webkit_web_context_register_uri_scheme(context, "ipc", answer, nullptr, nullptr);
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
    g_view = view;
    if (probe) probe->follow(view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
