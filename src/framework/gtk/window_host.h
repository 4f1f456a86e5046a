// window_host.h: the desktop host of the application: GTK 3 and WebKitGTK 4.1, window "main" on the
// embedded frontend, the app:// asset scheme and the ipc:// command bridge.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/app.h"

namespace velmoran::framework::gtk {

struct WindowOptions {
    // The identifier in effect (with its ".dev" / ".test" flavour); names WebKit's data folders.
    std::string app_id;
    // Runs once on the main thread when the event loop is ready and window "main" exists: the setup
    // hook. A failure ends the process with its text (exit code 101).
    std::function<Result<void>()> setup;
    // Files dropped on window "main" (the drop phase only), in drop order. Called on the main thread;
    // the receiver moves any file work elsewhere.
    std::function<void(std::vector<std::string> paths)> on_drop;
    // The event loop is ending (the last window closed, or an exit or restart was asked for). The
    // shut-down steps run here, before the host returns.
    std::function<void()> on_exit;
    // A restart was asked for: called before the new process starts, so the single-instance lock is
    // already free when it looks for it.
    std::function<void()> before_restart;
    // Native listener: every event the app emits (the page's own emits included), in emit order, on the
    // thread that emitted it.
    std::function<void(std::string_view event, std::string_view payload_json)> on_event;
    // A new page was committed in the main view (the first one, a reload, or the page loaded again
    // after its web process died): what the page before made is freed. Called on the main thread.
    std::function<void()> on_new_page;
    // Lets a WebDriver session drive window "main": the context allows automation, a session is given
    // the main view, and closing that view closes the window. Only the test flavour sets it.
    bool automation = false;
    // Lets VELMORAN_LOAD_REPORT ask for the load probe (the start-up benchmark). Only the test flavour sets
    // it.
    bool load_probe = false;
};

// Where the App built for the window sends its events and channel messages: to the main page of the
// window that run() opens (events only to the page's listeners). Hand both to the App's Hosts.
std::shared_ptr<EventSink> page_events();
std::shared_ptr<ChannelSink> page_channels();

// Connects to the display, opens window "main" on app://localhost/ and runs the main loop until the
// application exits. Returns the process exit code.
int run(App& app, WindowOptions options);

// Brings window "main" forward; safe from any thread. `activation_token` comes from a second launch
// (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID) and may be empty.
void present(std::string activation_token);

}  // namespace velmoran::framework::gtk
