// webviews.h: child webviews, the web pages the app opens beside its own (the page check, the hidden page
// reader, the browser pane). Each lives in a web context of its own data folder, never the main page's:
// no bridge, no app events, none of the app's storage. The window host makes them; without a window
// (the headless host) every one is refused.
//
// Every operation may be called from any thread: the work happens on the window's main thread and the
// answer comes back through a callback (or the awaitable forms below), never by blocking that thread.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::framework {

// The sentences of the webview host. The first is the callers' own (they need window "main").
inline constexpr std::string_view kMainWindowMissing = "The main window is missing";
inline constexpr std::string_view kWebviewClosed = "The webview was closed.";
inline constexpr std::string_view kWindowClosing = "The window is closing.";
// A view that is not on screen takes no input.
inline constexpr std::string_view kWebviewHidden = "The webview is hidden.";
std::string label_in_use_text(std::string_view label);

// Where a script runs: the page's own world (the default), or an isolated world of that name, which
// shares only the DOM with the page: the page's globals, overridden builtins and getters are not there.
struct ScriptWorld {
    std::string name;  // empty: the page's world

    static ScriptWorld page() { return {}; }
    static ScriptWorld isolated(std::string name) { return {std::move(name)}; }
    bool is_page() const { return name.empty(); }
};

// Logical pixels of window "main" from its page's top-left corner, below a menu bar (or of the view's
// own off-screen window).
struct WebviewBounds {
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
};

struct WebviewPlacement {
    // In window "main" above its page, or in an off-screen window of the bounds' size (never shown to
    // the user, yet drawn and run like a visible page).
    bool offscreen = false;
    WebviewBounds bounds;
};

struct WebviewProxy {
    enum class Mode { System, None, Custom };
    Mode mode = Mode::System;
    std::string address;              // Custom: the proxy's address, as "http://127.0.0.1:8080"
    std::vector<std::string> ignore;  // Custom: hosts that go direct
};

enum class PageLoad { Started, Redirected, Committed, Finished, Failed };

// Whether a held navigation goes on, said later from any thread. Only the first call counts; one that
// was never called refuses the navigation once the last copy is gone, so a held navigation is always
// answered, exactly once.
class NavigationAnswer {
public:
    NavigationAnswer() = default;
    explicit NavigationAnswer(std::function<void(bool allowed)> decide);
    void operator()(bool allowed) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct WebviewSpec {
    // Unique among the open child webviews.
    std::string label;
    std::string url;
    // Holds the view's site data, cache and cookies; views on one folder share one web context.
    std::filesystem::path data_folder;
    WebviewPlacement placement;
    // Runs in the top frame at document start of every page, in `script_world`.
    std::string init_script;
    ScriptWorld script_world;
    // Asked for every navigation (the initial address included); false refuses it. None allows all.
    // The app's own schemes (app:, ipc:) are refused whatever it says.
    std::function<bool(std::string_view url)> navigation_filter;
    // Asked after navigation_filter allowed a navigation, for a look that can't be made at
    // once (a name to resolve): false lets it go now. True holds WebKit's decision
    // until `answer` says; a view that closes first refuses what it holds, and a later answer is
    // dropped.
    std::function<bool(std::string_view url, NavigationAnswer answer)> navigation_check;
    // A page asked for a new window (window.open, a link to another target): no view or window opens;
    // this hears the address.
    std::function<void(std::string_view url)> on_new_window;
    // The load's progress; `error` is the failure's text for PageLoad::Failed, else empty.
    std::function<void(PageLoad event, std::string_view url, std::string_view error)> on_page_load;
    std::function<void(std::string_view title)> on_title;
    // Applies to the data folder's context, and so to every view on that folder. A view with a custom
    // proxy has no WebRTC: its UDP would pass the proxy by.
    WebviewProxy proxy;
    // Nobody watches this view: a script dialog is answered at once (an alert dismissed, a confirm
    // false, a prompt cancelled, leaving a page allowed), and file choosers, printing, permission
    // requests and downloads are refused. Otherwise they take WebKit's defaults.
    bool unattended = false;
};

// Input a person gives a view, made as the window system's own events, so the page takes it as trusted
// (isTrusted true, with the user activation that brings). Points are the page's CSS pixels from the
// view's top-left corner; the host scales them by the view's zoom.
struct ViewInput {
    enum class Kind { PointerMove, PointerPress, PointerRelease, KeyPress, KeyRelease, InsertText };
    // The keys the app presses.
    enum class Key { Return, Left, Right };
    Kind kind = Kind::PointerMove;
    double x = 0;
    double y = 0;
    Key key = Key::Return;
    // KeyPress: the text the key writes (may be empty); InsertText: what is put over the selection.
    std::string text;
};

class WebviewHost;
// The host's own record of one view; only the host that made it knows what it holds.
struct WebviewRecord;

// The handle of one child webview; copies name the same view. It stays valid after the view is closed:
// operations on it then fail with kWebviewClosed.
class Webview {
public:
    Webview(WebviewHost* host, std::shared_ptr<WebviewRecord> record, std::string label)
        : host_(host), record_(std::move(record)), label_(std::move(label)) {}

    const std::string& label() const { return label_; }
    WebviewHost& host() const { return *host_; }
    const std::shared_ptr<WebviewRecord>& record() const { return record_; }

private:
    WebviewHost* host_;
    std::shared_ptr<WebviewRecord> record_;
    std::string label_;
};

// Stops one script step that has not answered yet; its answer is then dropped unsent. Callable from any
// thread, any number of times; a no-op once the step has answered.
class StepCancel {
public:
    StepCancel() = default;
    explicit StepCancel(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    void operator()() const {
        if (cancel_) cancel_();
    }

private:
    std::function<void()> cancel_;
};

template <class T>
using Done = std::function<void(Result<T>)>;

// A completion that is dropped without being called means the window went before the work could run.
class WebviewHost {
public:
    virtual ~WebviewHost() = default;

    virtual void create(WebviewSpec spec, Done<Webview> done) = 0;
    virtual void navigate(const Webview& view, std::string url, Done<void> done) = 0;
    virtual void current_url(const Webview& view, Done<std::string> done) = 0;
    virtual void find(std::string label, std::function<void(std::optional<Webview>)> done) = 0;
    virtual void set_bounds(const Webview& view, WebviewBounds bounds, Done<void> done) = 0;
    virtual void set_visible(const Webview& view, bool visible, Done<void> done) = 0;
    // Cancels the view's pending steps (each is dropped unsent) and frees it.
    virtual void close(const Webview& view, Done<void> done) = 0;

    // Evaluates `script` in the view's top frame, in `world`. `answer` gets the JSON text of the
    // completion value ("null" for undefined and for what JSON can't write) or the script's exception
    // message, or is dropped unsent when the step never ran or was cancelled. A promise is not awaited.
    // Refused (and `answer` dropped) when the view is closed or the window is closing.
    virtual Result<StepCancel> evaluate(const Webview& view, std::string script, const ScriptWorld& world,
                                        std::function<void(Result<std::string>)> answer) = 0;

    // --- input -------------------------------------------------------------------------------------
    // Gives `input` to the view (the primary button for pointer presses). `done` is called once WebKit
    // has handled it, its page's events run, or is dropped unsent when the step is cancelled or the
    // view closes first. Refused (and `done` dropped) when the view is closed, the window is closing,
    // or this host has no window; the view's failure (a hidden view) goes to `done`. Giving the view
    // input never takes the keyboard focus from where it is.
    virtual Result<StepCancel> give_input(const Webview& view, ViewInput input,
                                          std::function<void(Result<void>)> done);
};

// The host without a window: creating answers kMainWindowMissing; no view ever exists.
std::shared_ptr<WebviewHost> headless_webviews();

// The operations as awaitables, for tasks on the asynchronous runtime.
boost::asio::awaitable<Result<Webview>> create_webview(WebviewHost& host, WebviewSpec spec);
boost::asio::awaitable<Result<void>> navigate(Webview view, std::string url);
boost::asio::awaitable<Result<std::string>> current_url(Webview view);
boost::asio::awaitable<std::optional<Webview>> find_webview(WebviewHost& host, std::string label);
boost::asio::awaitable<Result<void>> set_bounds(Webview view, WebviewBounds bounds);
boost::asio::awaitable<Result<void>> set_visible(Webview view, bool visible);
boost::asio::awaitable<Result<void>> close_webview(Webview view);

}  // namespace velmoran::framework
