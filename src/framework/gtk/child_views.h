// child_views.h: the window host's child webviews on WebKitGTK, and the one way to reach a child view's
// WebKit object: a closure run on the main thread.
#pragma once
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "base/error.h"
#include "framework/webviews.h"

namespace velmoran::framework {

// Runs `closure` on the main thread with the view's WebKit view, and returns at once. Refused with
// kWebviewClosed once the view is closed and kWindowClosing once the window closes; a closure whose view
// closes before its turn comes is dropped without running. The closure must not block: it starts
// WebKit's work and returns.
Result<void> run_on_ui(const Webview& view, std::function<void(WebKitWebView*)> closure);

namespace gtk {

// The host of window "main"'s child webviews. Hand it to the App's Hosts.
std::shared_ptr<WebviewHost> child_views();

// Main thread, by the window host: the window is going. Work queued for the main thread is dropped
// (its answers with it), every child view is closed and later operations are refused. Idempotent.
void close_child_views();

}  // namespace gtk

}  // namespace velmoran::framework
