/*
 * Works out the app's folders from the environment and carries each call from a page to the code
 * that answers it. A submitted call is queued under a lock, and a task posted to the runtime takes
 * one from the front and routes it: first the caller check, then the plugins or the app's own
 * handler by the name's prefix. Menu events take a shorter path, straight to one replaceable
 * listener on the thread that reports them.
 */
#include "framework/app.h"

#include "framework/acl.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace velmoran::framework {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// An XDG variable counts only when it holds an absolute path; a relative one is ignored, as the base
// directory rules say.
std::optional<fs::path> xdg_dir(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> executable_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // A link that cannot be read leaves the resource folder unset instead of failing the whole
    // resolution.
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

Result<Paths> resolve_paths(std::string_view app_id) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return fail("the home folder is unknown (HOME is not set)");
    Paths paths;
    paths.app_id = std::string(app_id);
    paths.home = home;
    // With HOME=/home/u and XDG_DATA_HOME unset, this gives /home/u/.local/share followed by the
    // app id.
    paths.data_dir = xdg_dir("XDG_DATA_HOME").value_or(paths.home / ".local" / "share") / paths.app_id;
    paths.log_dir =
        xdg_dir("XDG_STATE_HOME").value_or(paths.home / ".local" / "state") / paths.app_id / "logs";
    paths.runtime_dir = xdg_dir("XDG_RUNTIME_DIR").value_or(fs::temp_directory_path());
    paths.resource_dir = executable_folder();
    return paths;
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

App::App(Runtime& runtime, Paths paths, Hosts hosts)
    : runtime_(runtime), paths_(std::move(paths)), hosts_(std::move(hosts)) {
    if (!hosts_.webviews) hosts_.webviews = headless_webviews();
}

void App::on_menu_event(std::function<void(App&, std::string_view)> listener) {
    std::lock_guard lock(menu_mutex_);
    menu_listener_ = std::move(listener);
}

void App::menu_event(std::string_view item_id) {
    std::function<void(App&, std::string_view)> listener;
    {
        std::lock_guard lock(menu_mutex_);
        // Copied out so that it runs without the lock; a listener that calls on_menu_event would
        // otherwise deadlock on this mutex.
        listener = menu_listener_;
    }
    if (listener) listener(*this, item_id);
}

void App::submit(Call call) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(call));
    }
    // One task is posted for each queued call, and it takes whichever call is at the front, not
    // necessarily the one submitted with it.
    runtime_.post_ipc([this] { route_next(); });
}

void App::route_next() {
    Call call;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return;
        call = std::move(queue_.front());
        queue_.pop_front();
    }
    // The call lives on this stack frame, so whatever answers later must move out what it needs
    // before route returns.
    route(call);
}

void App::route(Call& call) {
    if (auto refusal = acl::refuse_caller(call.name, call.webview, call.origin)) {
        call.reply.reject(std::move(*refusal));
        return;
    }
    if (std::string_view(call.name).starts_with(kPluginPrefix)) {
        plugins_.handle(*this, call);
        return;
    }
    // A handler that returns false has not taken the call, so the reply must still be usable for
    // the rejection below.
    if (handler_ && handler_(*this, call)) return;
    call.reply.reject(command_not_found_text(call.name));
}

}  // namespace velmoran::framework
