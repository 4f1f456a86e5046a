/*
 * Gathers the application handles that the browser module needs, and uses them to make, place and
 * reveal the pane. Hiding looks the webview up by its label instead, so it does not go through the
 * step that makes one.
 */
#include "commands/browser_pane.h"

#include <string>
#include <utility>

#include "commands/page_reader.h"

namespace velmoran::commands::browser {

namespace asio = boost::asio;
namespace pane = velmoran::browser;

pane::PaneApp pane_app(framework::App& app) {
    pane::PaneApp face;
    face.webviews = &app.webviews();
    face.data_dir = app.paths().data_dir;
    face.runtime = &app.runtime();
    // Both callbacks below keep this pointer, so the App must outlive every copy of the returned
    // face.
    framework::App* handle = &app;
    face.emit_page = [handle](const pane::BrowserPage& page) { (void)handle->emit(pane::kPageEvent, page); };
    face.resolver = [handle] { return address_resolver(*handle); };
    return face;
}

asio::awaitable<Result<void>> browser_show(framework::App& app, Bounds bounds) {
    auto face = pane_app(app);
    CO_TRY_LET(view, co_await pane::pane_webview(face, bounds));
    // Placed before it is revealed; a failed placement returns here, before set_visible is
    // reached.
    auto placed = co_await pane::place_pane(view, bounds);
    if (!placed) co_return placed;
    co_return co_await framework::set_visible(std::move(view), true);
}

asio::awaitable<Result<void>> browser_hide(framework::App& app) {
    std::string label(pane::kPaneLabel);
    auto view = co_await framework::find_webview(app.webviews(), label);
    if (!view) co_return Result<void>{};
    co_return co_await framework::set_visible(std::move(*view), false);
}

}  // namespace velmoran::commands::browser
