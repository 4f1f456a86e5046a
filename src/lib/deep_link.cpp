/*
 * Recognises the app's address on a command line, remembers the latest one, and passes requests to
 * raise the main window to a replaceable callback. Start-up arguments are only remembered, for the
 * page to fetch; those of a second launch are also emitted as an event before the window is
 * raised.
 */
#include "lib/deep_link.h"

#include <algorithm>

#include "framework/json_text.h"
#include "url/url.h"

namespace velmoran::lib {

namespace {

std::mutex g_focus_mutex;
std::function<void(std::string)> g_focus;

}  // namespace

std::optional<std::string> DeepLinks::accept(std::span<const std::string> args) {
    if (schemes_.empty() || args.size() != 2) return std::nullopt;
    auto parsed = url::parse(args[1]);
    if (!parsed) return std::nullopt;
    std::string_view scheme = parsed->scheme();
    if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Replaces the list rather than adding to it, so it holds one address at most.
    current_ = {parsed->href()};
    return parsed->href();
}

std::vector<std::string> DeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void setup_deep_links(framework::App& app, std::span<const std::string> own_args) {
    auto links = std::make_shared<DeepLinks>(std::vector<std::string>{std::string(kDeepLinkScheme)});
    (void)links->accept(own_args);
    app.manage(links);
    app.plugins().add("plugin:deep-link|get_current", [links](framework::App&, framework::Call& call) {
        auto current = links->current();
        call.reply.send(
            framework::Reply::json(current.empty() ? std::string("null") : framework::to_json_text(current)));
    });
}

void handle_deep_link(framework::App& app, std::span<const std::string> args) {
    auto* links = app.state<DeepLinks>();
    // Without the state that setup_deep_links registers, the arguments are ignored.
    if (!links) return;
    if (auto address = links->accept(args))
        (void)app.emit(kDeepLinkEvent, std::vector<std::string>{*address});
}

void set_focus_main_window(std::function<void(std::string)> focus) {
    std::lock_guard lock(g_focus_mutex);
    g_focus = std::move(focus);
}

void focus_main_window(std::string activation_token) {
    std::function<void(std::string)> focus;
    {
        std::lock_guard lock(g_focus_mutex);
        // Copied so that the callback runs with the mutex released; one that called
        // set_focus_main_window under the lock would deadlock.
        focus = g_focus;
    }
    if (focus) focus(std::move(activation_token));
}

void on_second_instance(framework::App& app, const SecondLaunch& launch) {
    handle_deep_link(app, launch.args);
    focus_main_window(launch.activation_token);
}

}  // namespace velmoran::lib
