#include "framework/gtk/child_views.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/main_thread.h"
#include "framework/gtk/window_parts.h"

namespace velmoran::framework {

namespace fs = std::filesystem;

namespace {

// One script step on its way: made on the caller's thread, then touched on the main thread only.
struct Step {
    std::function<void(Result<std::string>)> answer;  // none once answered, cancelled or dropped
    std::string script;
    ScriptWorld world;
    GCancellable* cancellable = nullptr;
    bool cancelled = false;
    std::uint64_t id = 0;
    std::weak_ptr<WebviewRecord> record;
};

}  // namespace

struct WebviewRecord {
    std::string label;
    // Set on the main thread as the view closes; read anywhere to refuse work at once.
    std::atomic<bool> closed{false};

    // The rest on the main thread only.
    WebKitWebView* view = nullptr;   // our reference
    GtkWidget* offscreen = nullptr;  // the view's own window, while it is placed off-screen
    bool own_window = false;         // asked for the off-screen placement
    bool visible = true;
    // Shown and not drawn since: the input given meanwhile waits in `after_showing`.
    bool showing = false;
    std::uint64_t shows = 0;
    std::vector<std::function<void()>> after_showing;
    WebviewBounds bounds;
    std::string context_key;
    std::function<bool(std::string_view)> filter;
    std::function<bool(std::string_view, NavigationAnswer)> check;
    // WebKit's decisions on navigations that wait for `check`, each with our reference, by number.
    std::map<std::uint64_t, WebKitPolicyDecision*> held;
    std::uint64_t next_held = 0;
    // The decision whose check is being started: an answer given on this thread meanwhile runs at
    // once, so it is kept here for decide_policy to apply.
    std::uint64_t starting = 0;
    std::optional<bool> started_answer;
    std::weak_ptr<WebviewRecord> self;
    std::function<void(std::string_view)> on_new_window;
    std::function<void(PageLoad, std::string_view, std::string_view)> on_page_load;
    std::function<void(std::string_view)> on_title;
    // The first address, held back while a blank page readies the start script's isolated world.
    std::optional<std::string> primed_url;
    std::map<std::uint64_t, std::shared_ptr<Step>> steps;  // in flight
    std::uint64_t next_step = 0;
};

namespace {

// A child view is kept off the app's own addresses whatever its filter says: the app's schemes are not
// registered in its context, and they are refused before WebKit sees them. Schemes are case-blind.
bool app_scheme(std::string_view uri) {
    auto is = [uri](std::string_view scheme) {
        return uri.size() >= scheme.size() &&
               g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
    };
    return is("app:") || is("ipc:");
}

struct Context {
    WebKitWebContext* context = nullptr;
    int views = 0;
};

struct HostState {
    std::mutex mutex;
    bool closing = false;
    std::uint64_t next_job = 0;
    std::map<std::uint64_t, std::function<void()>> jobs;  // posted, not yet run

    // Main thread only.
    std::map<std::string, std::shared_ptr<WebviewRecord>, std::less<>> views;
    std::map<std::string, Context> contexts;  // by data folder
};

HostState& host_state() {
    static auto* state = new HostState();  // lives to the process's end: late jobs may still look
    return *state;
}

gboolean run_job(gpointer data) {
    auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
    std::function<void()> job;
    {
        auto& s = host_state();
        std::lock_guard lock(s.mutex);
        auto it = s.jobs.find(id);
        if (it == s.jobs.end()) return G_SOURCE_REMOVE;
        job = std::move(it->second);
        s.jobs.erase(it);
    }
    gtk::awake_work_came();
    job();
    return G_SOURCE_REMOVE;
}

// Queues `job` for the main thread; false (and `job` untouched) once the window is closing. Jobs are
// kept here rather than in the main context, so a closing window drops what never ran and its answers
// go with it instead of waiting for a loop that has stopped.
bool post_ui(std::function<void()>& job) {
    auto& s = host_state();
    std::uint64_t id;
    {
        std::lock_guard lock(s.mutex);
        if (s.closing) return false;
        id = ++s.next_job;
        s.jobs.emplace(id, std::move(job));
    }
    // Ahead of input and drawing: a task on another thread waits for each of these.
    gtk::invoke_on_main(run_job, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)), nullptr,
                        G_PRIORITY_HIGH);
    return true;
}

// Posts `closure` with the view's record. When the view has closed by the time its turn comes, `gone`
// runs instead (if given).
Result<void> run_on_record(const std::shared_ptr<WebviewRecord>& record,
                           std::function<void(WebviewRecord&)> closure, std::function<void()> gone = {}) {
    if (!record || record->closed.load()) return fail(std::string(kWebviewClosed));
    std::function<void()> job = [weak = std::weak_ptr(record), closure = std::move(closure),
                                 gone = std::move(gone)] {
        auto r = weak.lock();
        if (!r || !r->view) {
            if (gone) gone();
            return;
        }
        closure(*r);
    };
    if (!post_ui(job)) return fail(std::string(kWindowClosing));
    return {};
}

// Posts `work` with the view; a refusal goes to `done` at once.
void with_view(const Webview& view, Done<void> done, std::function<void(WebviewRecord&, Done<void>&)> work) {
    auto shared = std::make_shared<Done<void>>(std::move(done));
    auto posted = run_on_record(
        view.record(), [shared, work = std::move(work)](WebviewRecord& r) { work(r, *shared); },
        [shared] { (*shared)(fail(std::string(kWebviewClosed))); });
    if (!posted) (*shared)(fail(posted.error()));
}

// --- contexts --------------------------------------------------------------------------------------

WebKitWebContext* context_for(const fs::path& folder, const WebviewProxy& proxy, std::string& key) {
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    key = (ec ? folder : absolute).lexically_normal().string();
    auto& contexts = host_state().contexts;
    auto& entry = contexts[key];
    if (!entry.context) {
        fs::create_directories(key, ec);
        std::string cache = (fs::path(key) / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", key.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        std::string cookies = (fs::path(key) / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     cookies.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        entry.context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    }
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(entry.context);
    switch (proxy.mode) {
        case WebviewProxy::Mode::System:
            webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                                   nullptr);
            break;
        case WebviewProxy::Mode::None:
            webkit_website_data_manager_set_network_proxy_settings(
                manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
            break;
        case WebviewProxy::Mode::Custom: {
            std::vector<const char*> ignore;
            for (const auto& host : proxy.ignore)
                ignore.push_back(host.c_str());
            ignore.push_back(nullptr);
            WebKitNetworkProxySettings* settings =
                webkit_network_proxy_settings_new(proxy.address.c_str(), ignore.data());
            webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                                   settings);
            webkit_network_proxy_settings_free(settings);
            break;
        }
    }
    ++entry.views;
    return entry.context;
}

void release_context(const std::string& key) {
    auto& contexts = host_state().contexts;
    auto it = contexts.find(key);
    if (it == contexts.end()) return;
    if (--it->second.views > 0) return;
    g_object_unref(it->second.context);
    contexts.erase(it);
}

// --- signals ---------------------------------------------------------------------------------------

// Answers the held decision `id` of the view on the main thread, unless it was answered or dropped.
void answer_held(const std::weak_ptr<WebviewRecord>& weak, std::uint64_t id, bool allowed) {
    std::function<void()> job = [weak, id, allowed] {
        auto r = weak.lock();
        if (!r) return;
        if (r->starting == id) {
            r->started_answer = allowed;
            return;
        }
        auto it = r->held.find(id);
        if (it == r->held.end()) return;
        WebKitPolicyDecision* decision = it->second;
        r->held.erase(it);
        if (allowed)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    };
    // A closing window closes the view too, which refuses what it holds.
    (void)post_ui(job);
}

// Refuses every decision the view holds. Explicitly: WebKit takes a decision released unanswered as
// "use".
void drop_held(WebviewRecord& r) {
    auto held = std::move(r.held);
    r.held.clear();
    for (auto& [id, decision] : held) {
        webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    }
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    auto* r = static_cast<WebviewRecord*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Ignored, so WebKit never asks for the new view ("create") as well: the handler hears it once.
        webkit_policy_decision_ignore(decision);
        if (r->on_new_window) r->on_new_window(uri);
        return TRUE;
    }
    if (uri == "about:blank") return FALSE;
    if (app_scheme(uri) || (r->filter && !r->filter(uri))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!r->check) return FALSE;
    const std::uint64_t id = ++r->next_held;
    r->starting = id;
    r->started_answer.reset();
    NavigationAnswer answer([weak = r->self, id](bool allowed) { answer_held(weak, id, allowed); });
    const bool holding = r->check(uri, std::move(answer));
    r->starting = 0;
    if (!holding) return FALSE;  // an answer dropped meanwhile was never asked for
    if (r->started_answer) {
        if (*r->started_answer)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    r->held.emplace(id, WEBKIT_POLICY_DECISION(g_object_ref(decision)));
    return TRUE;
}

GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* r = static_cast<WebviewRecord*>(data);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (r->on_new_window) r->on_new_window(uri);
    return nullptr;
}

std::string uri_of(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// The blank page that readied the world is done: the first address loads now, unheard of before.
bool primed(WebviewRecord& r, WebKitWebView* view, bool finished) {
    if (!r.primed_url) return false;
    if (finished) {
        std::string url = std::move(*r.primed_url);
        r.primed_url.reset();
        webkit_web_view_load_uri(view, url.c_str());
    }
    return true;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* r = static_cast<WebviewRecord*>(data);
    if (primed(*r, view, event == WEBKIT_LOAD_FINISHED)) return;
    if (!r->on_page_load) return;
    PageLoad load = PageLoad::Started;
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            load = PageLoad::Started;
            break;
        case WEBKIT_LOAD_REDIRECTED:
            load = PageLoad::Redirected;
            break;
        case WEBKIT_LOAD_COMMITTED:
            load = PageLoad::Committed;
            break;
        case WEBKIT_LOAD_FINISHED:
            load = PageLoad::Finished;
            break;
    }
    r->on_page_load(load, uri_of(view), "");
}

gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* r = static_cast<WebviewRecord*>(data);
    if (r->primed_url) return TRUE;  // "finished" follows, and loads the first address
    if (r->on_page_load) r->on_page_load(PageLoad::Failed, uri ? uri : "", error ? error->message : "");
    // No error page: the caller decides what a failed load means, and the view stays where it was.
    return TRUE;
}

void title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* r = static_cast<WebviewRecord*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (r->on_title) r->on_title(title ? title : "");
}

// The overlay places its children where their bounds say, also outside the window (a negative
// position), which margins cannot. Bounds are measured from the page's top-left corner, which a menu
// bar above the page moves down from the window's.
gboolean child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    int page_x = 0;
    int page_y = 0;
    if (WebKitWebView* page = gtk::main_view();
        !page ||
        !gtk_widget_translate_coordinates(GTK_WIDGET(page), GTK_WIDGET(overlay), 0, 0, &page_x, &page_y)) {
        page_x = 0;
        page_y = 0;
    }
    for (const auto& [label, r] : host_state().views) {
        if (r->offscreen || GTK_WIDGET(r->view) != widget) continue;
        allocation->x = page_x + r->bounds.x;
        allocation->y = page_y + r->bounds.y;
        allocation->width = r->bounds.width;
        allocation->height = r->bounds.height;
        return TRUE;
    }
    return FALSE;
}

// A view placed wholly above or left of the window can never be seen there, and GTK would never draw
// it: its page would get no frames (requestAnimationFrame stalls, timers are throttled). It is drawn
// in an off-screen window of its size instead, where it runs as a visible page does.
bool never_in_sight(const WebviewBounds& b) {
    return b.x + b.width <= 0 || b.y + b.height <= 0;
}

// Puts the view where its placement and bounds say: in window "main" above the page, or in an
// off-screen window of its own; moves it from one to the other as its bounds change.
void place(WebviewRecord& r) {
    GtkWidget* widget = GTK_WIDGET(r.view);
    bool offscreen = r.own_window || never_in_sight(r.bounds);
    GtkOverlay* overlay = gtk::main_overlay();
    if (!offscreen && !overlay) offscreen = true;  // the window is going; the view closes with it
    if (offscreen && !r.offscreen) {
        if (GtkWidget* parent = gtk_widget_get_parent(widget))
            gtk_container_remove(GTK_CONTAINER(parent), widget);
        r.offscreen = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(r.offscreen), widget);
        gtk_widget_show(r.offscreen);
    } else if (!offscreen && (r.offscreen || !gtk_widget_get_parent(widget))) {
        if (r.offscreen) {
            gtk_container_remove(GTK_CONTAINER(r.offscreen), widget);
            gtk_widget_destroy(r.offscreen);
            r.offscreen = nullptr;
        }
        if (!g_object_get_data(G_OBJECT(overlay), "velmoran-child-views")) {
            g_signal_connect(overlay, "get-child-position", G_CALLBACK(child_position), nullptr);
            g_object_set_data(G_OBJECT(overlay), "velmoran-child-views", GINT_TO_POINTER(1));
        }
        gtk_overlay_add_overlay(overlay, widget);
    }
    if (r.offscreen) {
        gtk_widget_set_size_request(widget, r.bounds.width, r.bounds.height);
        gtk_window_resize(GTK_WINDOW(r.offscreen), r.bounds.width, r.bounds.height);
    } else {
        gtk_widget_set_size_request(widget, -1, -1);
    }
    gtk_widget_set_visible(widget, r.visible);
    gtk_widget_queue_resize(widget);
}

WebviewBounds clamped(WebviewBounds b) {
    b.width = std::max(b.width, 1);
    b.height = std::max(b.height, 1);
    return b;
}

// --- steps -----------------------------------------------------------------------------------------

// The completion value as JSON text: undefined, and what JSON can't write (a function, a cycle), as "null".
std::string json_of(JSCValue* value) {
    if (jsc_value_is_undefined(value)) return "null";
    char* json = jsc_value_to_json(value, 0);
    if (!json) {
        jsc_context_clear_exception(jsc_value_get_context(value));
        return "null";
    }
    std::string text(json);
    g_free(json);
    return text;
}

// WebKit words a script's exception as "<source>:<line>:<column>: <exception>", and the exception as
// its string form, "Error: boom" for `throw new Error("boom")`. The step answers with the message alone.
std::string exception_message(std::string_view text) {
    auto digits = [&text](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        return end > at ? end : std::string_view::npos;
    };
    for (std::size_t at = text.find(':'); at != std::string_view::npos; at = text.find(':', at + 1)) {
        std::size_t line_end = digits(at + 1);
        if (line_end == std::string_view::npos || line_end >= text.size() || text[line_end] != ':') continue;
        std::size_t column_end = digits(line_end + 1);
        if (column_end == std::string_view::npos || text.substr(column_end, 2) != ": ") continue;
        text.remove_prefix(column_end + 2);
        break;
    }
    // "Error: ", "TypeError: " and the other error kinds; a thrown string or number stays as it is.
    if (auto colon = text.find(": "); colon != std::string_view::npos) {
        std::string_view kind = text.substr(0, colon);
        bool name = kind.ends_with("Error") && std::all_of(kind.begin(), kind.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c));
                    });
        if (name) text.remove_prefix(colon + 2);
    }
    return std::string(text);
}

// How long the main thread stays awake for a step's answer once it has started the step.
constexpr auto kStepAnswerExpected = std::chrono::microseconds(500);

void forget_step(Step& step) {
    if (auto r = step.record.lock()) r->steps.erase(step.id);
    g_clear_object(&step.cancellable);
}

void step_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Step>> held(static_cast<std::shared_ptr<Step>*>(data));
    Step& step = **held;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    auto answer = std::move(step.answer);
    step.answer = nullptr;
    forget_step(step);
    if (!value) {
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // A value JSON can't write (a function, a symbol) is refused by WebKit itself.
        bool unwritable =
            g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT);
        bool thrown = g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED);
        std::string message = error ? error->message : "";
        g_clear_error(&error);
        // A cancelled step never ran for its caller: its answer goes unsent.
        if (!answer || cancelled) return;
        if (unwritable)
            answer(std::string("null"));
        else
            answer(fail(thrown ? exception_message(message) : std::move(message)));
        return;
    }
    std::string json = json_of(value);
    g_object_unref(value);
    if (answer) {
        answer(std::move(json));
        gtk::stay_awake_briefly();
    }
}

void start_step(WebviewRecord& r, const std::shared_ptr<Step>& step) {
    if (step->cancelled || !step->answer) return;
    step->id = ++r.next_step;
    step->cancellable = g_cancellable_new();
    r.steps.emplace(step->id, step);
    webkit_web_view_evaluate_javascript(r.view, step->script.data(), static_cast<gssize>(step->script.size()),
                                        step->world.is_page() ? nullptr : step->world.name.c_str(), nullptr,
                                        step->cancellable, step_done, new std::shared_ptr<Step>(step));
    // The web process answers a short step in a few hundred microseconds. Had the main thread slept
    // meanwhile, waking it for the answer would cost tens of microseconds more on a busy or virtual
    // machine (there, every wake-up of an idle processor is a trip through the hypervisor), so it looks
    // for the answer awake that long; a step that takes longer is waited for asleep.
    gtk::stay_awake_for(kStepAnswerExpected);
}

// Main thread: the step's answer is dropped unsent and WebKit is told to stop waiting for it.
void cancel_step(Step& step) {
    step.cancelled = true;
    step.answer = nullptr;
    if (step.cancellable) g_cancellable_cancel(step.cancellable);
}

// --- input ---------------------------------------------------------------------------------------
// Input reaches the view as the window system's own events, given straight to its widget: WebKit takes
// them as a person's (trusted events, with the user activation they bring). Each one's step answers
// after a script run behind it in the same web process: WebKit sends a view's next pointer or key event
// only once its page has handled the one before, and that script runs after the event is handled.

// Runs in a world of its own, so that nothing a page defines can hold it up or see it.
constexpr const char* kInputWorld = "velmoran-input";

// The event time: the monotonic clock in milliseconds, as the window system stamps its own events.
// WebKit counts a second press as a double click by these times.
guint32 event_time() {
    return static_cast<guint32>(g_get_monotonic_time() / 1000);
}

GdkSeat* seat_of(GtkWidget* widget) {
    return gdk_display_get_default_seat(gtk_widget_get_display(widget));
}

// The window system's coordinates are 16 bits; a point far outside is held at the edge, never
// overflowing the conversion to whole pixels.
constexpr double kFarthestPoint = 32767;

// The view's window and the point in it for the page's CSS pixels (x, y).
void window_point(GtkWidget* widget, WebKitWebView* view, double x, double y, double& wx, double& wy) {
    double zoom = webkit_web_view_get_zoom_level(view);
    wx = std::clamp(x * zoom, -kFarthestPoint, kFarthestPoint);
    wy = std::clamp(y * zoom, -kFarthestPoint, kFarthestPoint);
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        wx += allocation.x;
        wy += allocation.y;
    }
}

void give_pointer(WebKitWebView* view, const ViewInput& input) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* window = gtk_widget_get_window(widget);
    double wx = 0;
    double wy = 0;
    window_point(widget, view, input.x, input.y, wx, wy);
    int root_x = 0;
    int root_y = 0;
    gdk_window_get_root_coords(window, static_cast<int>(std::lround(wx)), static_cast<int>(std::lround(wy)),
                               &root_x, &root_y);
    GdkDevice* pointer = gdk_seat_get_pointer(seat_of(widget));
    GdkEvent* event = nullptr;
    if (input.kind == ViewInput::Kind::PointerMove) {
        event = gdk_event_new(GDK_MOTION_NOTIFY);
        event->motion.window = GDK_WINDOW(g_object_ref(window));
        event->motion.time = event_time();
        event->motion.x = wx;
        event->motion.y = wy;
        event->motion.x_root = root_x;
        event->motion.y_root = root_y;
        event->motion.state = 0;
    } else {
        bool press = input.kind == ViewInput::Kind::PointerPress;
        event = gdk_event_new(press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.time = event_time();
        event->button.x = wx;
        event->button.y = wy;
        event->button.x_root = root_x;
        event->button.y_root = root_y;
        event->button.button = GDK_BUTTON_PRIMARY;
        // As the window system reports them: the state before the event, so only the release holds it.
        event->button.state = press ? 0 : GDK_BUTTON1_MASK;
    }
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

void give_key(WebKitWebView* view, const ViewInput& input) {
    GtkWidget* widget = GTK_WIDGET(view);
    guint keyval = GDK_KEY_Return;
    if (input.key == ViewInput::Key::Left) keyval = GDK_KEY_Left;
    if (input.key == ViewInput::Key::Right) keyval = GDK_KEY_Right;
    GdkEvent* event =
        gdk_event_new(input.kind == ViewInput::Kind::KeyPress ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.time = event_time();
    event->key.state = 0;
    event->key.keyval = keyval;
    event->key.string = g_strdup(input.text.c_str());
    event->key.length = static_cast<gint>(input.text.size());
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(widget)), keyval,
                                          &keys, &count) &&
        count > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat_of(widget)));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

// A press makes WebKit take the keyboard focus for its view, away from the main page where the user
// types. The view may not take it while the press goes in, and whatever had it keeps it.
void without_taking_focus(GtkWidget* widget, const std::function<void()>& give) {
    if (gtk_widget_has_focus(widget)) {
        give();
        return;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    GtkWindow* window = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    if (focus) g_object_ref(focus);
    bool could = gtk_widget_get_can_focus(widget);
    gtk_widget_set_can_focus(widget, FALSE);
    give();
    gtk_widget_set_can_focus(widget, could);
    if (focus) {
        if (window && gtk_window_get_focus(window) != focus) gtk_widget_grab_focus(focus);
        g_object_unref(focus);
    }
}

void give_input_now(WebviewRecord& r, const ViewInput& input, const std::shared_ptr<Step>& barrier);

// Runs `then` with the record from an idle of low priority, which comes after WebKit's own timers of
// this turn of the main loop; nothing when the view has closed by then.
void after_webkit(WebviewRecord& r, std::function<void(WebviewRecord&)> then) {
    struct Later {
        std::weak_ptr<WebviewRecord> record;
        std::function<void(WebviewRecord&)> then;
    };
    auto found = host_state().views.find(r.label);
    if (found == host_state().views.end() || found->second.get() != &r) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            std::unique_ptr<Later> later(static_cast<Later*>(data));
            auto record = later->record.lock();
            if (record && record->view) later->then(*record);
            return G_SOURCE_REMOVE;
        },
        new Later{found->second, std::move(then)}, nullptr);
}

// A view just shown loses the input given before it has drawn again, as a hidden view does (its press
// goes, its release arrives): input waits for the first frame drawn after the show. A view placed where
// the window never draws it (past its right or bottom edge) gives its input after this instead.
constexpr guint kUndrawnShowMs = 1000;

// The show `show` is over (drawn, given up on, or hidden again): the input held for it goes in now.
void shown_and_drawn(WebviewRecord& r, std::uint64_t show) {
    if (!r.showing || r.shows != show) return;
    g_signal_handlers_disconnect_matched(
        r.view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
        g_signal_lookup("draw", GTK_TYPE_WIDGET), 0, nullptr, nullptr, &r);
    r.showing = false;
    auto waiting = std::move(r.after_showing);
    r.after_showing.clear();
    for (auto& give : waiting)
        give();
}

gboolean drawn_after_showing(GtkWidget*, cairo_t*, gpointer data) {
    auto* r = static_cast<WebviewRecord*>(data);
    std::uint64_t show = r->shows;
    after_webkit(*r, [show](WebviewRecord& shown) { shown_and_drawn(shown, show); });
    return FALSE;
}

void news_of_showing(WebviewRecord& r) {
    auto found = host_state().views.find(r.label);
    if (r.showing || found == host_state().views.end()) return;
    r.showing = true;
    std::uint64_t show = ++r.shows;
    g_signal_connect_after(r.view, "draw", G_CALLBACK(drawn_after_showing), &r);
    struct Undrawn {
        std::weak_ptr<WebviewRecord> record;
        std::uint64_t show;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kUndrawnShowMs,
        +[](gpointer data) -> gboolean {
            std::unique_ptr<Undrawn> undrawn(static_cast<Undrawn*>(data));
            if (auto record = undrawn->record.lock(); record && record->view)
                shown_and_drawn(*record, undrawn->show);
            return G_SOURCE_REMOVE;
        },
        new Undrawn{found->second, show}, nullptr);
}

void give_input_now(WebviewRecord& r, const ViewInput& input, const std::shared_ptr<Step>& barrier) {
    if (barrier->cancelled || !barrier->answer) return;
    if (r.showing) {
        std::weak_ptr<WebviewRecord> weak = barrier->record;
        r.after_showing.push_back([weak, input, barrier] {
            if (auto shown = weak.lock(); shown && shown->view) give_input_now(*shown, input, barrier);
        });
        return;
    }
    GtkWidget* widget = GTK_WIDGET(r.view);
    // A view off screen loses some of its events (a press, while its release arrives): none is given.
    if (!gtk_widget_get_mapped(widget) || !gtk_widget_get_window(widget)) {
        auto answer = std::move(barrier->answer);
        barrier->answer = nullptr;
        answer(fail(std::string(kWebviewHidden)));
        return;
    }
    switch (input.kind) {
        case ViewInput::Kind::PointerMove:
        case ViewInput::Kind::PointerPress:
        case ViewInput::Kind::PointerRelease:
            without_taking_focus(widget, [&r, &input] { give_pointer(r.view, input); });
            break;
        case ViewInput::Kind::KeyPress:
        case ViewInput::Kind::KeyRelease:
            give_key(r.view, input);
            break;
        case ViewInput::Kind::InsertText:
            webkit_web_view_execute_editing_command_with_argument(r.view, "InsertText", input.text.c_str());
            break;
    }
    start_step(r, barrier);
}

std::function<void(Result<std::string>)> input_answer(std::function<void(Result<void>)> done) {
    return [done = std::move(done)](Result<std::string> answer) {
        if (answer)
            done({});
        else
            done(tl::unexpected(std::move(answer.error())));
    };
}

// --- unattended views --------------------------------------------------------------------------
// A view nobody watches (the hidden page reader) must never wait for a person, nor put anything in
// front of one: by WebKit's defaults an alert held every later step, a file input and window.print()
// opened their dialogs, and a download was saved unasked.

constexpr const char* kUnattendedKey = "velmoran-unattended";

bool unattended_view(WebKitWebView* view) {
    return view && g_object_get_data(G_OBJECT(view), kUnattendedKey) != nullptr;
}

gboolean answer_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            break;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            break;  // no text set: the prompt was cancelled, and answers null
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // leaving is allowed
            break;
    }
    return TRUE;
}

gboolean refuse_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

gboolean refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    return TRUE;
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// A response WebKit can't show would become a download: it is not loaded at all.
gboolean refuse_download_response(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The rest (a link with a download attribute) starts in the view's context: cancelled at once.
void cancel_unattended_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    if (unattended_view(webkit_download_get_web_view(download))) webkit_download_cancel(download);
}

void make_unattended(WebKitWebView* view, WebKitWebContext* context) {
    g_object_set_data(G_OBJECT(view), kUnattendedKey, GINT_TO_POINTER(1));
    g_signal_connect(view, "script-dialog", G_CALLBACK(answer_script_dialog), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(refuse_file_chooser), nullptr);
    g_signal_connect(view, "print", G_CALLBACK(refuse_print), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(refuse_download_response), nullptr);
    if (!g_object_get_data(G_OBJECT(context), kUnattendedKey)) {
        g_signal_connect(context, "download-started", G_CALLBACK(cancel_unattended_download), nullptr);
        g_object_set_data(G_OBJECT(context), kUnattendedKey, GINT_TO_POINTER(1));
    }
}

// --- closing ---------------------------------------------------------------------------------------

void close_record(WebviewRecord& r) {
    r.closed.store(true);
    r.after_showing.clear();  // their steps go unanswered
    // Taken out first: cancelling may complete a step at once, which takes it out of the map.
    auto steps = std::move(r.steps);
    r.steps.clear();
    for (auto& [id, step] : steps)
        cancel_step(*step);
    drop_held(r);
    WebKitWebView* view = r.view;
    r.view = nullptr;
    if (view) {
        g_signal_handlers_disconnect_by_data(view, &r);
        webkit_web_view_stop_loading(view);
        if (r.offscreen)
            gtk_widget_destroy(r.offscreen);
        else
            gtk_widget_destroy(GTK_WIDGET(view));
        g_object_unref(view);
    }
    r.offscreen = nullptr;
    release_context(r.context_key);
}

class GtkChildViews final : public WebviewHost {
public:
    void create(WebviewSpec spec, Done<Webview> done) override {
        auto shared = std::make_shared<Done<Webview>>(std::move(done));
        std::function<void()> job = [this, spec = std::move(spec), shared]() mutable {
            (*shared)(create_now(std::move(spec)));
        };
        if (!post_ui(job)) (*shared)(fail(std::string(kMainWindowMissing)));
    }

    void navigate(const Webview& view, std::string url, Done<void> done) override {
        with_view(view, std::move(done), [url = std::move(url)](WebviewRecord& r, Done<void>& done) {
            if (app_scheme(url) || (r.filter && !r.filter(url))) {
                done(fail("The webview's filter refused the address {}.", url));
                return;
            }
            r.primed_url.reset();  // a later address wins over the first one still held back
            webkit_web_view_load_uri(r.view, url.c_str());
            done({});
        });
    }

    void current_url(const Webview& view, Done<std::string> done) override {
        auto shared = std::make_shared<Done<std::string>>(std::move(done));
        auto posted = run_on_record(
            view.record(), [shared](WebviewRecord& r) { (*shared)(uri_of(r.view)); },
            [shared] { (*shared)(fail(std::string(kWebviewClosed))); });
        if (!posted) (*shared)(fail(posted.error()));
    }

    void find(std::string label, std::function<void(std::optional<Webview>)> done) override {
        auto shared = std::make_shared<std::function<void(std::optional<Webview>)>>(std::move(done));
        std::function<void()> job = [this, label = std::move(label), shared] {
            auto& views = host_state().views;
            auto it = views.find(label);
            if (it == views.end())
                (*shared)(std::nullopt);
            else
                (*shared)(Webview(this, it->second, label));
        };
        if (!post_ui(job)) (*shared)(std::nullopt);
    }

    void set_bounds(const Webview& view, WebviewBounds bounds, Done<void> done) override {
        with_view(view, std::move(done), [bounds](WebviewRecord& r, Done<void>& done) {
            r.bounds = clamped(bounds);
            place(r);
            done({});
        });
    }

    void set_visible(const Webview& view, bool visible, Done<void> done) override {
        with_view(view, std::move(done), [visible](WebviewRecord& r, Done<void>& done) {
            r.visible = visible;
            bool was_mapped = gtk_widget_get_mapped(GTK_WIDGET(r.view));
            gtk_widget_set_visible(GTK_WIDGET(r.view), visible);
            if (!was_mapped && gtk_widget_get_mapped(GTK_WIDGET(r.view))) news_of_showing(r);
            // Hidden before it drew: what waited for the show is refused as a hidden view's input.
            if (!visible) shown_and_drawn(r, r.shows);
            done({});
        });
    }

    void close(const Webview& view, Done<void> done) override {
        with_view(view, std::move(done), [](WebviewRecord& r, Done<void>& done) {
            auto& views = host_state().views;
            auto keep = views[r.label];  // the record outlives its erasure here
            close_record(r);
            views.erase(r.label);
            done({});
        });
    }

    Result<StepCancel> evaluate(const Webview& view, std::string script, const ScriptWorld& world,
                                std::function<void(Result<std::string>)> answer) override {
        auto step = std::make_shared<Step>();
        step->answer = std::move(answer);
        step->script = std::move(script);
        step->world = world;
        step->record = view.record();
        auto posted = run_on_record(view.record(), [step](WebviewRecord& r) { start_step(r, step); });
        if (!posted) return tl::unexpected(posted.error());
        return cancel_of(step);
    }

    Result<StepCancel> give_input(const Webview& view, ViewInput input,
                                  std::function<void(Result<void>)> done) override {
        auto barrier = std::make_shared<Step>();
        barrier->answer = input_answer(std::move(done));
        barrier->script = "0";
        barrier->world = ScriptWorld::isolated(kInputWorld);
        barrier->record = view.record();
        auto posted = run_on_record(view.record(), [barrier, input = std::move(input)](WebviewRecord& r) {
            give_input_now(r, input, barrier);
        });
        if (!posted) return tl::unexpected(posted.error());
        return cancel_of(barrier);
    }

private:
    // Cancels a step (a script, or the one behind an input) on the main thread.
    static StepCancel cancel_of(const std::shared_ptr<Step>& step) {
        return StepCancel([weak = std::weak_ptr(step)] {
            std::function<void()> job = [weak] {
                if (auto s = weak.lock()) {
                    cancel_step(*s);
                    forget_step(*s);
                }
            };
            (void)post_ui(job);
        });
    }

    Result<Webview> create_now(WebviewSpec spec) {
        GtkOverlay* overlay = gtk::main_overlay();
        if (!overlay) return fail(std::string(kMainWindowMissing));
        auto& views = host_state().views;
        if (views.contains(spec.label)) return fail(label_in_use_text(spec.label));
        if (spec.data_folder.empty()) return fail("A webview needs a data folder of its own.");

        auto r = std::make_shared<WebviewRecord>();
        r->label = spec.label;
        r->bounds = clamped(spec.placement.bounds);
        r->filter = std::move(spec.navigation_filter);
        r->check = std::move(spec.navigation_check);
        r->self = r;
        r->on_new_window = std::move(spec.on_new_window);
        r->on_page_load = std::move(spec.on_page_load);
        r->on_title = std::move(spec.on_title);

        WebKitWebContext* context = context_for(spec.data_folder, spec.proxy, r->context_key);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (!spec.init_script.empty()) {
            WebKitUserScript* script =
                spec.script_world.is_page()
                    ? webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                    : webkit_user_script_new_for_world(spec.init_script.c_str(),
                                                       WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                       spec.script_world.name.c_str(), nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_object_ref_sink(view);
        r->view = view;
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_javascript(settings, TRUE);
        // A page's window.open() reaches the new-window handler, popup blocker or not; nothing opens.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), r.get());
        g_signal_connect(view, "create", G_CALLBACK(create_view), r.get());
        g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), r.get());
        g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), r.get());
        g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), r.get());
        // The page reader's own: no WebRTC past its proxy, nobody to answer its dialogs.
        if (spec.proxy.mode == WebviewProxy::Mode::Custom) webkit_settings_set_enable_webrtc(settings, FALSE);
        if (spec.unattended) make_unattended(view, context);

        r->own_window = spec.placement.offscreen;
        views.emplace(r->label, r);
        place(*r);

        // Checked here, before any request: a refused first address leaves the view blank.
        bool allowed = !app_scheme(spec.url) && (!r->filter || r->filter(spec.url));
        std::string first = allowed ? spec.url : "about:blank";
        // WebKit makes an isolated world in a web process during the first document there, too late to
        // give that document the world's start script (the next documents get it): a blank page goes
        // first, and the first address follows once it has loaded.
        if (!spec.init_script.empty() && !spec.script_world.is_page() && first != "about:blank") {
            r->primed_url = std::move(first);
            first = "about:blank";
        }
        webkit_web_view_load_uri(view, first.c_str());
        return Webview(this, r, r->label);
    }
};

}  // namespace

Result<void> run_on_ui(const Webview& view, std::function<void(WebKitWebView*)> closure) {
    return run_on_record(view.record(),
                         [closure = std::move(closure)](WebviewRecord& r) { closure(r.view); });
}

namespace gtk {

std::shared_ptr<WebviewHost> child_views() {
    static const auto host = std::make_shared<GtkChildViews>();
    return host;
}

void close_child_views() {
    auto& s = host_state();
    std::map<std::uint64_t, std::function<void()>> dropped;
    {
        std::lock_guard lock(s.mutex);
        s.closing = true;
        dropped.swap(s.jobs);
    }
    dropped.clear();
    auto views = std::move(s.views);
    s.views.clear();
    for (auto& [label, r] : views)
        close_record(*r);
}

}  // namespace gtk

}  // namespace velmoran::framework
