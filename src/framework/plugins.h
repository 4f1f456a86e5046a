// plugins.h: the framework's own commands, reached by "plugin:<module>|<command>" behind the permission
// gate: events (listen, unlisten, emit, emit_to), the opener, restart, and the app's identity. Modules
// outside the framework register theirs with add() (the deep-link plugin's get_current).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/call.h"

namespace velmoran::framework {

class App;

// The page's event listeners: which handler of the page runs for which event. The window delivers an
// event to the main page once per listener, in emit order.
class EventListeners {
public:
    struct Listener {
        std::uint32_t id;       // the event id the page unlistens with
        std::uint32_t handler;  // the page's callback
    };
    std::uint32_t listen(std::string event, std::uint32_t handler);
    void unlisten(std::string_view event, std::uint32_t id);
    std::vector<Listener> of(std::string_view event) const;
    // Forgets every listener: a new page numbers its callbacks from the start again, so what the page
    // before it listened with would reach the new page's unrelated callbacks.
    void clear();

private:
    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

// A framework command: answers the call through its reply handle, on the IPC thread.
using PluginHandler = std::function<void(App& app, Call& call)>;

class PluginRouter {
public:
    PluginRouter();

    using Handler = PluginHandler;
    // Registers the handler of a full key such as "plugin:deep-link|get_current"; a key registered
    // before keeps its first handler (false). A registered handler is served before the framework's
    // own one of the same key. The gate still decides who may call it.
    bool add(std::string key, Handler handler);
    // Gate, then handler; an admitted key without a handler answers "Command {} not found".
    void handle(App& app, Call& call);

    EventListeners& listeners() { return listeners_; }
    // Opens an address in the system's program for it (GIO's default handler unless replaced).
    void set_opener(std::function<Result<void>(const std::string& url)> opener);
    // Opens an address through that program on behalf of the core (the account's website pages).
    Result<void> open_url(const std::string& url) const;
    // Shows a file or folder in the system's file manager (reveal_with_system unless replaced).
    void set_revealer(std::function<Result<void>(const std::filesystem::path&)> revealer);
    Result<void> reveal_item(const std::filesystem::path& target) const;
    // Asks the host to restart the app when its loop ends; unset, restart is refused.
    void set_restart(std::function<void()> restart);

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, PluginHandler, std::less<>> handlers_;
    std::function<Result<void>(const std::string&)> opener_;
    std::function<Result<void>(const std::filesystem::path&)> revealer_;
    std::function<void()> restart_;
    EventListeners listeners_;
};

}  // namespace velmoran::framework
