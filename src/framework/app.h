// app.h: the running application as commands see it: managed states fetched by type, events, channels,
// dialogs, folders and the runtime; and the door through which every IPC call enters.
#pragma once
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/call.h"
#include "framework/channel.h"
#include "framework/dialogs.h"
#include "framework/events.h"
#include "framework/json_text.h"
#include "framework/plugins.h"
#include "framework/runtime.h"
#include "framework/webviews.h"

namespace velmoran::framework {

struct Paths {
    std::string app_id;
    std::filesystem::path home;
    // $XDG_DATA_HOME/<app id>; on Linux also the local data folder.
    std::filesystem::path data_dir;
    // $XDG_STATE_HOME/<app id>/logs.
    std::filesystem::path log_dir;
    // $XDG_RUNTIME_DIR, where the single-instance lock lives.
    std::filesystem::path runtime_dir;
    // The executable's folder; none when it cannot be found.
    std::optional<std::filesystem::path> resource_dir;
};

// The folders of an app identifier as the XDG variables (and HOME) of this process select them.
Result<Paths> resolve_paths(std::string_view app_id);

class App;

// Given a call that is not a plugin call: handles it and gives true, or gives false without touching it
// (no such command), and the framework answers it.
using CommandHandler = std::function<bool(App& app, Call& call)>;

struct Hosts {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<ChannelSink> channels;
    std::shared_ptr<FileDialogs> dialogs;
    // Child webviews; none: the headless host's, which has no window for them.
    std::shared_ptr<WebviewHost> webviews;
};

class App {
public:
    App(Runtime& runtime, Paths paths, Hosts hosts);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Registers a state for the whole run; a type is managed once, a second value of it is refused (false).
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::unique_lock lock(states_mutex_);
        for (const auto& entry : states_)
            if (entry.type == type_key<T>()) return false;
        states_.push_back({type_key<T>(), std::static_pointer_cast<void>(std::move(state))});
        return true;
    }

    // The state of that type, or nullptr when none was managed.
    template <class T>
    T* state() const {
        std::shared_lock lock(states_mutex_);
        for (const auto& entry : states_)
            if (entry.type == type_key<T>()) return static_cast<T*>(entry.value.get());
        return nullptr;
    }

    Runtime& runtime() { return runtime_; }
    Clock& clock() { return runtime_.clock(); }
    const Paths& paths() const { return paths_; }
    FileDialogs& dialogs() { return *hosts_.dialogs; }
    WebviewHost& webviews() { return *hosts_.webviews; }

    // Emits a named event with a JSON payload (any value the JSON writer takes).
    template <class T>
    Result<void> emit(std::string_view event, const T& payload) {
        return hosts_.events->emit(event, to_json_text(payload));
    }
    Channel channel(std::uint32_t id) const { return Channel(hosts_.channels, id); }

    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
    // The app's menu listener: hears the id of every menu item activated, on the thread that saw it.
    void on_menu_event(std::function<void(App& app, std::string_view item_id)> listener);
    void menu_event(std::string_view item_id);
    // The framework's own commands: where hosts and start-up register plugin handlers.
    PluginRouter& plugins() { return plugins_; }

    // Hands a call to the IPC thread, where it is routed behind every call submitted before it.
    void submit(Call call);
    // Routes a call on the current thread: plugin calls to the plugins, the rest to the command handler,
    // and a call the handler does not know is answered "Command {} not found".
    void route(Call& call);

private:
    struct Entry {
        const void* type;
        std::shared_ptr<void> value;
    };
    template <class T>
    static const void* type_key() {
        static const char key = 0;
        return &key;
    }

    void route_next();

    Runtime& runtime_;
    // Calls waiting for the IPC thread, oldest first. Queued here rather than inside the posted handler,
    // so the hop itself carries only a pointer-sized job, as cheap as any post to that thread.
    std::mutex queue_mutex_;
    std::deque<Call> queue_;
    Paths paths_;
    Hosts hosts_;
    CommandHandler handler_;
    std::mutex menu_mutex_;
    std::function<void(App&, std::string_view)> menu_listener_;
    PluginRouter plugins_;
    mutable std::shared_mutex states_mutex_;
    std::vector<Entry> states_;
};

// The rejection of a call whose name is no command: the name exactly as sent.
std::string command_not_found_text(std::string_view name);

}  // namespace velmoran::framework
