#include "framework/gtk/window_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/config.h"
#include "framework/gtk/child_views.h"
#include "framework/gtk/libnotify.h"
#include "framework/gtk/load_probe.h"
#include "framework/gtk/main_thread.h"
#include "framework/gtk/scheme_body.h"
#include "framework/gtk/window_parts.h"
#include "framework/page_crashes.h"
#include "log/log.h"

namespace velmoran::framework::gtk {

// Generated at build time: the page script (bridge.js) and the table of the window's icons.
extern const char* const kBridgeScript;
const AssetTable& window_icons();

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIpcPrefix = "ipc://localhost/";
constexpr std::string_view kAppPrefix = "app://localhost/";
// Headers the page script reads from a reply.
constexpr const char* kExposedHeaders = "Content-Type, X-Velmoran-Channels";
constexpr const char* kChannelsHeader = "X-Velmoran-Channels";
// The setup hook's failure ends the process with this code, like a failed start-up.
constexpr int kSetupFailedExit = 101;
// Event payloads and channel messages larger than this are not written into script source: the page
// fetches them from ipc://localhost/<kParkedPath><token>, so a drop of large pictures travels as one
// response body instead of a script literal that WebKit copies, parses and keeps as source text.
constexpr std::size_t kInlinePayloadLimit = 64 * 1024;
// Raw, before any decoding: invoke() escapes the "/" of a command name, so no call can reach it.
constexpr std::string_view kParkedPath = "__velmoran_payload/";
// The main page's message handler for calls, and where bridge.js holds the key it signs them with.
constexpr const char* kCallHandler = "velmoranCall";
constexpr std::string_view kCallKeyPlaceholder = "@VELMORAN_CALL_KEY@";

// Large payloads waiting for the page to fetch them, each under a token of its own; the page takes each
// one once. Left-overs go when the page is replaced.
class ParkedPayloads {
public:
    std::uint64_t park(std::shared_ptr<const std::string> payload) {
        std::lock_guard lock(mutex_);
        std::uint64_t token = next_++;
        items_.emplace(token, std::move(payload));
        return token;
    }
    std::shared_ptr<const std::string> take(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        auto it = items_.find(token);
        if (it == items_.end()) return nullptr;
        auto payload = std::move(it->second);
        items_.erase(it);
        return payload;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::shared_ptr<const std::string>> items_;
};

// Scripts bound for the main page, run in the order they were queued, on the main thread.
class PageQueue {
public:
    void push(std::string script) {
        bool schedule;
        {
            std::lock_guard lock(mutex_);
            scripts_.push_back(std::move(script));
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) invoke_on_main(&PageQueue::flush, this);
    }
    void attach(WebKitWebView* view) {
        std::lock_guard lock(mutex_);
        view_ = view;
    }

private:
    static gboolean flush(gpointer self) {
        auto* q = static_cast<PageQueue*>(self);
        std::deque<std::string> batch;
        WebKitWebView* view;
        {
            std::lock_guard lock(q->mutex_);
            batch.swap(q->scripts_);
            q->scheduled_ = false;
            view = q->view_;
        }
        if (!view) return G_SOURCE_REMOVE;
        for (const auto& script : batch)
            webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::string> scripts_;
    bool scheduled_ = false;
    WebKitWebView* view_ = nullptr;
};

// The App's events and channel messages, on their way to the main page. Channel messages are counted
// per channel, so a reply can tell the page how many it must have seen before it settles.
class PageSink final : public EventSink, public ChannelSink {
public:
    Result<void> emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(emit_mutex_);
        if (on_event) on_event(event, payload_json);
        if (!listeners) return {};
        auto targets = listeners->of(event);
        if (targets.empty()) return {};
        if (payload_json.size() > kInlinePayloadLimit) {
            auto shared = std::make_shared<const std::string>(std::move(payload_json));
            for (const auto& l : targets)
                queue.push(fmt::format(
                    "window.__VELMORAN__&&window.__VELMORAN__.__runParked({},{{\"event\":{},\"id\":{}}},{})",
                    l.handler, to_json_text(event), l.id, parked.park(shared)));
            return {};
        }
        for (const auto& l : targets)
            queue.push(
                fmt::format("window.__VELMORAN__&&window.__VELMORAN__.__run({},{{\"event\":{},\"id\":{},"
                            "\"payload\":{}}})",
                            l.handler, to_json_text(event), l.id, payload_json));
        return {};
    }
    Result<void> deliver(std::uint32_t channel, std::string message_json) override {
        std::lock_guard lock(count_mutex_);
        // A stream that a page before this one started (it was reloaded, or its web process died) runs
        // on in the core; the new page numbers its channels afresh, so its messages are dropped rather
        // than handed to whichever new channel has the same number.
        if (!page_channels_.contains(channel))
            return fail("channel {} belongs to a page that is gone", channel);
        ++counts_[channel];
        // Queued under the count's lock, so the page receives messages in the order they were counted.
        if (message_json.size() > kInlinePayloadLimit) {
            auto token = parked.park(std::make_shared<const std::string>(std::move(message_json)));
            queue.push(fmt::format("window.__VELMORAN__&&window.__VELMORAN__.__deliverParked({},{})", channel,
                                   token));
            return {};
        }
        queue.push(
            fmt::format("window.__VELMORAN__&&window.__VELMORAN__.__deliver({},{})", channel, message_json));
        return {};
    }
    // The channels a call of the page now shown names, before the call runs.
    void opened(const std::vector<std::uint32_t>& channels) {
        std::lock_guard lock(count_mutex_);
        page_channels_.insert(channels.begin(), channels.end());
    }
    // A new page replaced the one before: none of the old page's channels is its.
    void new_page() {
        std::lock_guard lock(count_mutex_);
        page_channels_.clear();
        counts_.clear();
    }
    std::uint64_t sent(std::uint32_t channel) {
        std::lock_guard lock(count_mutex_);
        auto it = counts_.find(channel);
        return it == counts_.end() ? 0 : it->second;
    }

    PageQueue queue;
    ParkedPayloads parked;
    EventListeners* listeners = nullptr;
    std::function<void(std::string_view, std::string_view)> on_event;

private:
    std::mutex emit_mutex_;
    std::mutex count_mutex_;
    std::map<std::uint32_t, std::uint64_t> counts_;
    std::set<std::uint32_t> page_channels_;
};

PageSink& sink() {
    static const auto s = std::make_shared<PageSink>();
    return *s;
}
std::shared_ptr<PageSink> sink_ptr() {
    static const std::shared_ptr<PageSink> s(&sink(), [](PageSink*) {});
    return s;
}

struct Window {
    App* app = nullptr;
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool restart = false;
    // The page, or in its place the message shown once the page kept dying.
    GtkWidget* stack = nullptr;
    std::string start_uri;
    PageCrashes crashes;
    guint reload_source = 0;
    // Counts the pages loaded into the view (main thread only); a reply names the page that asked.
    std::uint64_t page_generation = 0;
    // The page above, and the menu bar above it when the page has set one.
    GtkWidget* column = nullptr;
    GtkWidget* bar = nullptr;
    // Around the column: the child webviews placed in the window go above it.
    GtkWidget* overlay = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    GdkEvent* last_press = nullptr;
};
Window g_window;

// Whether a request came from our main view: never once the view is gone, when a request without a view
// would otherwise match the cleared pointer.
bool from_main_view(WebKitWebView* view) {
    return view != nullptr && view == g_window.view;
}

std::string origin_of(std::string_view uri) {
    if (uri.starts_with(kAppPrefix) || uri == config::kAppOrigin) return std::string(config::kAppOrigin);
    auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return {};
    auto end = uri.find('/', scheme + 3);
    return std::string(uri.substr(0, end));
}

// The body's bytes for GLib without a copy: the text itself is kept alive until GLib lets go of it.
GBytes* bytes_of(std::shared_ptr<const std::string> text) {
    auto* held = new std::shared_ptr<const std::string>(std::move(text));
    return g_bytes_new_with_free_func(
        (*held)->data(), (*held)->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            const std::vector<std::pair<std::string, std::string>>& headers,
            std::shared_ptr<const std::string> body) {
    GBytes* bytes = bytes_of(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header list replaces the response's headers, so the content type goes into it as well.
    if (!content_type.empty())
        soup_message_headers_append(h, "Content-Type", std::string(content_type).c_str());
    for (const auto& [name, value] : headers)
        soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
    finish(request, status, content_type, headers, std::make_shared<const std::string>(std::move(body)));
}

// app://: the page's files. Decompressing waits on a pool thread; the answer is finished on the main
// thread, where WebKit wants it.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    g_object_ref(request);
    g_window.app->runtime().pool().submit([request, uri] {
        AssetAnswer answer =
            answer_asset_request(frontend_assets(), uri, config::kContentSecurityPolicy, config::kAppOrigin);
        on_main([request, answer = std::move(answer)]() mutable {
            std::string type;
            std::vector<std::pair<std::string, std::string>> headers;
            for (auto& [n, v] : answer.headers) {
                if (n == "Content-Type")
                    type = v;
                else
                    headers.emplace_back(n, v);
            }
            finish(request, answer.status, type, headers, std::move(answer.body));
            g_object_unref(request);
        });
    });
}

// The channel ids a call's arguments name ("__CHANNEL__:N" strings at any depth of the JSON text).
std::vector<std::uint32_t> channels_named(std::string_view json) {
    std::vector<std::uint32_t> ids;
    std::string needle = fmt::format("\"{}", kChannelPrefix);
    for (std::size_t at = json.find(needle); at != std::string_view::npos; at = json.find(needle, at + 1)) {
        auto end = json.find('"', at + 1);
        if (end == std::string_view::npos) break;
        if (auto id = parse_channel_id(json.substr(at + 1, end - at - 1))) ids.push_back(*id);
    }
    return ids;
}

std::vector<std::pair<std::string, std::string>> cors_headers() {
    return {{"Access-Control-Allow-Origin", std::string(config::kAppOrigin)},
            {"Access-Control-Expose-Headers", kExposedHeaders}};
}

// A large payload the main page was told to fetch: given once, to the main page only.
void serve_parked(WebKitURISchemeRequest* request, std::string_view token_text) {
    std::shared_ptr<const std::string> payload;
    std::uint64_t token = 0;
    auto [end, ec] = std::from_chars(token_text.data(), token_text.data() + token_text.size(), token);
    bool mine = from_main_view(webkit_uri_scheme_request_get_web_view(request));
    if (mine && ec == std::errc() && end == token_text.data() + token_text.size())
        payload = sink().parked.take(token);
    if (!payload) {
        finish(request, 404, "application/json", cors_headers(),
               to_json_text(fmt::format("no payload waits under {}", token_text)));
        return;
    }
    finish(request, 200, "application/json", cors_headers(), std::move(payload));
}

// The secret the main page's bridge signs its posted calls with, made once per run.
std::string_view call_key() {
    static const std::array<char, 32> key = [] {
        std::random_device random;
        std::array<char, 32> hex{};
        for (std::size_t i = 0; i < hex.size(); i += 8)
            fmt::format_to_n(hex.data() + i, 8, "{:08x}", random());
        return hex;
    }();
    return {key.data(), key.size()};
}

// The bridge with its call key in place of the placeholder the source holds.
std::string bridge_script() {
    std::string script(kBridgeScript);
    auto at = script.find(kCallKeyPlaceholder);
    if (at != std::string::npos) script.replace(at, kCallKeyPlaceholder.size(), call_key());
    return script;
}

// A call of a page's, run on the IPC thread. `answer` gets its reply on the main thread with, per channel
// the call names, the count of messages sent before it. It does not run once the page that asked is gone
// (replaced, or its web process died): WebKit stopped the call, and answering it now, perhaps as the app
// ends, would touch what is torn down. `release` runs last in every case.
void submit_call(Call call, std::string body, bool bytes, Headers headers, bool from_main,
                 std::function<void(Reply, const std::string&)> answer, std::function<void()> release) {
    std::vector<std::uint32_t> channels = bytes ? std::vector<std::uint32_t>{} : channels_named(body);
    if (from_main) sink().opened(channels);
    call.request = Request{bytes ? Payload::bytes(Bytes(body.begin(), body.end()))
                                 : Payload::json_text(body.empty() ? "{}" : std::move(body)),
                           std::move(headers)};
    const std::uint64_t page = g_window.page_generation;
    call.reply = ReplyHandle::to(
        [channels, page, answer = std::move(answer), release = std::move(release)](Reply reply) mutable {
            std::string counts;
            for (auto id : channels)
                counts += fmt::format("{}{}={}", counts.empty() ? "" : ",", id, sink().sent(id));
            on_main([counts, page, reply = std::move(reply), answer = std::move(answer),
                     release = std::move(release)]() mutable {
                if (page == g_window.page_generation && g_window.view) answer(std::move(reply), counts);
                release();
            });
        });
    g_window.app->submit(std::move(call));
}

// ipc://: one command call per request. The call runs on the IPC thread; its reply is finished on the
// main thread, carrying per channel of the call the count of messages sent before it.
void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        auto headers = cors_headers();
        headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
        headers.emplace_back("Access-Control-Allow-Headers", "*");
        finish(request, 204, "", headers, std::string());
        return;
    }
    // A call is a POST from the bridge. Anything else (a link, an image, a frame or a form aimed at the
    // scheme) must never run a command.
    if (!method || std::string_view(method) != "POST") {
        auto headers = cors_headers();
        headers.emplace_back("Allow", "POST, OPTIONS");
        finish(request, 405, "application/json", headers, to_json_text("Method Not Allowed"));
        return;
    }
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = std::string_view(uri).substr(std::min(uri.size(), kIpcPrefix.size()));
    path = path.substr(0, path.find_first_of("?#"));
    if (path.starts_with(kParkedPath)) {
        serve_parked(request, path.substr(kParkedPath.size()));
        return;
    }
    char* name = g_uri_unescape_string(std::string(path).c_str(), nullptr);

    Call call;
    call.name = name ? name : "";
    g_free(name);
    Headers headers;
    std::string origin_header;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, h);
        const char *n, *v;
        while (soup_message_headers_iter_next(&it, &n, &v)) {
            headers.add(n, v);
            if (g_ascii_strcasecmp(n, "Origin") == 0) origin_header = v;
        }
    }
    // The caller: our main web view, and the origin the request itself names. The web view's address
    // says nothing of which frame in it sent the request, and a request sent without CORS (a form, a
    // plain fetch) carries no Origin at all; the bridge's calls always do, because the ipc: scheme is
    // another origin than the page's. So a call without one is nobody's.
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    call.webview = from_main_view(from) ? std::string(acl::kMainLabel) : "other";
    call.origin = origin_header;

    std::string body = scheme_request_body(request);
    const std::string* type = headers.find("content-type");
    bool bytes = type && type->starts_with("application/octet-stream");
    g_object_ref(request);
    submit_call(
        std::move(call), std::move(body), bytes, std::move(headers), from_main_view(from),
        [request](Reply reply, const std::string& counts) {
            auto headers = cors_headers();
            if (!counts.empty()) headers.emplace_back(kChannelsHeader, counts);
            switch (reply.kind) {
                case Reply::Kind::Json:
                    finish(request, 200, "application/json", headers, std::move(reply.text));
                    break;
                case Reply::Kind::Bytes:
                    finish(request, 200, "application/octet-stream", headers,
                           std::string(reply.bytes.begin(), reply.bytes.end()));
                    break;
                case Reply::Kind::Error:
                    finish(request, 400, "application/json", headers, to_json_text(reply.text));
                    break;
            }
        },
        [request] { g_object_unref(request); });
}

// A call the bridge posts to the main page's message handler instead of a request: "<key>\n<command>\n
// <arguments as JSON>". The key, a secret written into the bridge's own script, is what says the main
// page's bridge sent it: any frame of the view can reach the handler, and the message names no origin.
// The reply is one string, "<kind><channel counts>\n<body>": "J" a JSON reply, "E" a refusal's JSON
// sentence, "P" and "B" a JSON reply or bytes parked for the page to fetch, the body being the token.
gboolean call_by_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer) {
    std::string text;
    if (jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        text = chars ? chars : "";
        g_free(chars);
    }
    std::string_view rest(text);
    auto line = [&rest] {
        auto end = rest.find('\n');
        std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return part;
    };
    std::string_view key = line();
    Call call;
    call.name = std::string(line());
    // The page now shown is ours and the key is its bridge's: otherwise the call is nobody's, and the
    // permissions refuse it as they refuse a request without an origin.
    const char* shown = g_window.view ? webkit_web_view_get_uri(g_window.view) : nullptr;
    bool mine = shown && std::string_view(shown).starts_with(kAppPrefix) && key == call_key();
    call.webview = mine ? std::string(acl::kMainLabel) : "other";
    call.origin = mine ? std::string(config::kAppOrigin) : std::string();
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    submit_call(
        std::move(call), std::string(rest), false, Headers{}, mine,
        [reply, context](Reply answer, const std::string& counts) {
            std::string out;
            switch (answer.kind) {
                case Reply::Kind::Json:
                    // A script string must be UTF-8; a reply that is not goes the way a response
                    // body goes, whose reader puts U+FFFD where the bytes are broken.
                    if (answer.text.size() > kInlinePayloadLimit ||
                        !g_utf8_validate_len(answer.text.data(), answer.text.size(), nullptr)) {
                        auto token =
                            sink().parked.park(std::make_shared<const std::string>(std::move(answer.text)));
                        out = fmt::format("P{}\n{}", counts, token);
                    } else {
                        out = fmt::format("J{}\n{}", counts, answer.text);
                    }
                    break;
                case Reply::Kind::Bytes: {
                    std::string bytes(answer.bytes.begin(), answer.bytes.end());
                    auto token = sink().parked.park(std::make_shared<const std::string>(std::move(bytes)));
                    out = fmt::format("B{}\n{}", counts, token);
                    break;
                }
                case Reply::Kind::Error: {
                    gchar* valid =
                        g_utf8_make_valid(answer.text.data(), static_cast<gssize>(answer.text.size()));
                    out = fmt::format("E{}\n{}", counts, to_json_text(valid));
                    g_free(valid);
                    break;
                }
            }
            GBytes* chars = g_bytes_new_static(out.data(), out.size());
            JSCValue* js = jsc_value_new_string_from_bytes(context, chars);
            g_bytes_unref(chars);
            webkit_script_message_reply_return_value(reply, js);
            g_object_unref(js);
        },
        [reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    return TRUE;
}

// The same opener, and the same scope, as the page's own open_url; a failure has nobody to tell.
void open_outside(const std::string& uri) {
    if (!acl::opener_admits(uri)) return;
    (void)g_window.app->plugins().open_url(uri);
}

// Whether the user asked for this navigation by clicking a link. A script setting the location, a form
// it submits, a meta refresh or a redirect all choose the address on the page's behalf.
bool clicked_link(WebKitNavigationAction* action) {
    return webkit_navigation_action_is_user_gesture(action) &&
           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
}

// The main frame stays on the app's origin; a link the user clicks to an address elsewhere goes to the
// system's opener, and every other navigation away is dropped.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kAppPrefix)) return FALSE;
    if (uri == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (clicked_link(action)) {
        open_outside(uri);
    } else {
        // Only the origin: the rest of the address may carry what the page meant to send away.
        log::info("velmoran_lib::window", "dropped a navigation to {} that no click asked for",
                  origin_of(uri));
    }
    return TRUE;
}

// window.open() asks for a web view of its own; the app has one window, so the address goes where a
// navigation away from the app's origin goes.
GtkWidget* create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri.starts_with(kAppPrefix)) open_outside(uri);
    return nullptr;
}

// Files dropped on the window: taken here, before WebKit would navigate the page to the first of them.
void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                        guint time, gpointer) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
            paths.emplace_back(file);
            g_free(file);
        }
    }
    g_strfreev(uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
    if (g_window.options.on_drop) g_window.options.on_drop(std::move(paths));
}

gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) {
            gtk_drag_get_data(widget, context, uri_list, time);
            g_signal_stop_emission_by_name(widget, "drag-drop");
            return TRUE;
        }
    }
    return FALSE;
}

GdkPixbuf* window_icon() {
    // The icon ships inside the program, like the frontend; no file is read for it.
    auto png = window_icons().get("/128x128.png");
    if (!png) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        if (icon) g_object_ref(icon);
    } else {
        std::fprintf(stderr, "failed to load the default window icon from the application icon resource\n");
    }
    g_object_unref(loader);
    return icon;
}

fs::path cache_home() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    return g_window.app->paths().home / ".cache";
}

// A WebDriver session began (the driver reached the inspector server that WEBKIT_INSPECTOR_SERVER
// opened): it learns the application's name, which its "browserName" capability must match, and every
// browsing context it asks for is the main view, since the app has one window.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
    unsigned version[3] = {};
    std::sscanf(std::string(config::kVersion).c_str(), "%u.%u.%u", &version[0], &version[1], &version[2]);
    webkit_application_info_set_version(info, static_cast<guint64>(version[0]),
                                        static_cast<guint64>(version[1]), static_cast<guint64>(version[2]));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(
        session, "create-web-view",
        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* { return g_window.view; }),
        nullptr);
}

WebKitWebContext* make_context(const std::string& app_id) {
    const Paths& paths = g_window.app->paths();
    std::string data = (paths.data_dir / "webkit").string();
    std::string cache = (cache_home() / app_id).string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "app", serve_asset, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    if (g_window.options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
    }
    return context;
}

void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);

WebKitWebView* make_view(WebKitWebContext* context, LoadProbe* probe) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (probe) probe->observe(content);
    const char* allow[] = {"app://localhost/*", nullptr};
    std::string script = bridge_script();
    WebKitUserScript* bridge =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", kCallHandler).c_str(),
                     G_CALLBACK(call_by_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, nullptr);
    // Being driven is fixed when the view is made: a view not made for it refuses every session.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              g_window.options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(create_window), nullptr);
    if (probe) probe->follow(view);
    // A session's "close window" (and its end) closes the view; the app then ends as by the close button.
    if (g_window.options.automation)
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                             if (g_window.window) gtk_widget_destroy(g_window.window);
                         }),
                         nullptr);
    // A new page can't fetch what was parked for the one before it, nor hear the events that one
    // listened for.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) {
                             ++g_window.page_generation;
                             sink().parked.clear();
                             if (sink().listeners) sink().listeners->clear();
                             sink().new_page();
                             if (g_window.options.on_new_page) g_window.options.on_new_page();
                         }
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), nullptr);
    // Kept for the context menus the page opens: its call arrives after the click's handler has
    // returned, and GTK places (and on Wayland shows) a popup only for the event that asked for it.
    // Connected before WebKit's own handler runs, and never stopping it.
    auto keep_press = +[](GtkWidget*, GdkEvent* event, gpointer) -> gboolean {
        if (g_window.last_press) gdk_event_free(g_window.last_press);
        g_window.last_press = gdk_event_copy(event);
        return FALSE;
    };
    g_signal_connect(view, "button-press-event", G_CALLBACK(keep_press), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(keep_press), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received), nullptr);
    return view;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended on request";
    }
    return "for no reason given";
}

constexpr const char* kPageChild = "page";
constexpr const char* kMessageChild = "message";

// Loads the frontend again into the same view; the page opens the conversation it showed.
void reload_page() {
    if (g_window.reload_source) g_source_remove(g_window.reload_source);
    g_window.reload_source = 0;
    if (!g_window.view) return;
    g_window.crashes.reloaded(PageCrashes::Clock::now());
    if (g_window.stack) gtk_stack_set_visible_child_name(GTK_STACK(g_window.stack), kPageChild);
    webkit_web_view_load_uri(g_window.view, g_window.start_uri.c_str());
}

// The page's web process died while the core runs on: the window does not stay blank. The core's state
// is untouched; the page is loaded again (paced, see PageCrashes), or the window says plainly that it
// kept failing and lets the user load it.
void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    ++g_window.page_generation;
    const auto decision = g_window.crashes.crashed(PageCrashes::Clock::now());
    switch (decision.step) {
        case PageCrashes::Step::Reload:
            log::warn("velmoran_lib::window", "the page's web process ended ({}); loading the page again",
                      termination_text(reason));
            reload_page();
            break;
        case PageCrashes::Step::ReloadLater:
            log::warn("velmoran_lib::window",
                      "the page's web process ended ({}); loading the page again in {} ms",
                      termination_text(reason), decision.wait.count());
            if (!g_window.reload_source)
                g_window.reload_source = g_timeout_add(
                    static_cast<guint>(decision.wait.count()),
                    +[](gpointer) -> gboolean {
                        g_window.reload_source = 0;
                        reload_page();
                        return G_SOURCE_REMOVE;
                    },
                    nullptr);
            break;
        case PageCrashes::Step::GiveUp:
            log::warn("velmoran_lib::window",
                      "the page's web process ended ({}), {} times within a minute; waiting for the user",
                      termination_text(reason), PageCrashes::kCrashesToGiveUp);
            if (g_window.reload_source) g_source_remove(g_window.reload_source);
            g_window.reload_source = 0;
            if (g_window.stack) gtk_stack_set_visible_child_name(GTK_STACK(g_window.stack), kMessageChild);
            break;
    }
}

// Shown in place of the page after it kept failing: native widgets only, since the page is what fails.
GtkWidget* crash_message() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title), "<b>The window stopped working</b>");
    GtkWidget* text = gtk_label_new(
        "Its page closed unexpectedly three times in a minute, so it isn't loaded again on its own.\n"
        "Your conversations and settings are saved. Reload to try again; if it keeps happening, restart the "
        "app.");
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
    GtkWidget* reload = gtk_button_new_with_label("Reload");
    gtk_widget_set_halign(reload, GTK_ALIGN_CENTER);
    g_signal_connect(reload, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                         g_window.crashes.reset();
                         reload_page();
                     }),
                     nullptr);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), reload, FALSE, FALSE, 0);
    return box;
}

// The window and its view are gone once this returns, but the main loop can still run what was
// already due (a queued script, a second launch asking for the window, a session's "close"), so
// nothing may keep pointing at them.
void window_destroyed(GtkWidget*, gpointer) {
    close_child_views();
    g_window.overlay = nullptr;
    sink().queue.attach(nullptr);
    if (g_window.bar) g_object_unref(g_window.bar);
    g_window.bar = nullptr;
    g_window.column = nullptr;
    g_window.accelerators = nullptr;
    if (g_window.last_press) gdk_event_free(g_window.last_press);
    g_window.last_press = nullptr;
    if (g_window.reload_source) g_source_remove(g_window.reload_source);
    g_window.reload_source = 0;
    g_window.stack = nullptr;
    g_window.view = nullptr;
    g_window.window = nullptr;
    gtk_main_quit();
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

void restart_process() {
    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    std::perror("restart failed");
}

}  // namespace

GtkWindow* main_window() {
    return g_window.window ? GTK_WINDOW(g_window.window) : nullptr;
}

WebKitWebView* main_view() {
    return g_window.view;
}

GtkAccelGroup* main_accelerators() {
    return g_window.accelerators;
}

GtkOverlay* main_overlay() {
    return g_window.overlay ? GTK_OVERLAY(g_window.overlay) : nullptr;
}

void set_menu_bar(GtkWidget* bar) {
    if (!g_window.column || bar == g_window.bar) return;
    if (g_window.bar) {
        gtk_container_remove(GTK_CONTAINER(g_window.column), g_window.bar);
        g_object_unref(g_window.bar);
        g_window.bar = nullptr;
    }
    if (!bar) return;
    g_window.bar = GTK_WIDGET(g_object_ref(bar));
    gtk_box_pack_start(GTK_BOX(g_window.column), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(g_window.column), bar, 0);
    gtk_widget_show_all(bar);
}

int menu_bars_shown(bool* mapped) {
    if (mapped) *mapped = g_window.bar && gtk_widget_get_mapped(g_window.bar);
    if (!g_window.column) return 0;
    int bars = 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(g_window.column));
    for (GList* c = children; c; c = c->next)
        if (GTK_IS_MENU_BAR(c->data)) ++bars;
    g_list_free(children);
    return bars;
}

const GdkEvent* last_press() {
    return g_window.last_press;
}

void quit() {
    gtk_main_quit();
}

std::shared_ptr<EventSink> page_events() {
    return sink_ptr();
}
std::shared_ptr<ChannelSink> page_channels() {
    return sink_ptr();
}

int run(App& app, WindowOptions options) {
    set_main_thread();
    g_window.app = &app;
    g_window.options = std::move(options);
    std::string app_id = g_window.options.app_id.empty() ? app.paths().app_id : g_window.options.app_id;
    // WebKit and GLib name some folders by the program; let that name be ours, never the binary's.
    g_set_prgname(app_id.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    // The session ending, a kill or Ctrl+C in a terminal close the app as its window's close button does:
    // the exit steps run and the instance lock goes. Each handler fires once; GLib then restores the
    // default action, so a second signal ends a stuck exit.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            signal,
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    sink().listeners = &app.plugins().listeners();
    sink().on_event = g_window.options.on_event;
    // Notifications wait on the session bus: they are shown from their own worker thread.
    install_notifications(app, std::make_shared<LibnotifyNotifier>(std::string(config::kProductName)));
    app.plugins().set_restart([] {
        on_main([] {
            g_window.restart = true;
            gtk_main_quit();
        });
    });

    // Only when the start-up benchmark asks for it.
    std::unique_ptr<LoadProbe> probe = g_window.options.load_probe ? LoadProbe::from_environment() : nullptr;
    const auto& w = config::kMainWindow;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_window.window = window;
    gtk_window_set_title(GTK_WINDOW(window), std::string(w.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    if (GdkPixbuf* icon = window_icon()) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), nullptr);

    WebKitWebContext* context = make_context(app_id);
    g_window.view = make_view(context, probe.get());
    g_object_unref(context);
    sink().queue.attach(g_window.view);
    g_window.stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(g_window.stack), GTK_WIDGET(g_window.view), kPageChild);
    gtk_stack_add_named(GTK_STACK(g_window.stack), crash_message(), kMessageChild);
    g_window.column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(g_window.column), g_window.stack, TRUE, TRUE, 0);
    g_window.overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(g_window.overlay), g_window.column);
    gtk_container_add(GTK_CONTAINER(window), g_window.overlay);
    g_window.accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), g_window.accelerators);
    g_object_unref(g_window.accelerators);  // the window holds it
    g_window.start_uri = fmt::format("{}{}", kAppPrefix, w.url);
    webkit_web_view_load_uri(g_window.view, g_window.start_uri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));

    int code = 0;
    if (g_window.options.setup) {
        auto ran = g_window.options.setup();
        if (!ran) {
            std::fprintf(stderr, "%s\n", ran.error().message.c_str());
            return kSetupFailedExit;
        }
    }
    gtk_main();
    // Ended without the window's destruction (a signal, a restart): the child views go all the same.
    close_child_views();
    sink().queue.attach(nullptr);
    if (g_window.options.on_exit) g_window.options.on_exit();
    if (g_window.restart) {
        if (g_window.options.before_restart) g_window.options.before_restart();
        restart_process();
        code = 1;
    }
    return code;
}

void present(std::string activation_token) {
    on_main([token = std::move(activation_token)] {
        if (!g_window.window) return;
        if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(g_window.window), token.c_str());
        gtk_window_present(GTK_WINDOW(g_window.window));
    });
}

}  // namespace velmoran::framework::gtk
