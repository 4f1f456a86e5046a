#include "commands/bridge.h"

#include <memory>
#include <utility>

#include "commands/account_pages.h"

namespace velmoran::commands::bridge {

void start_bridge(framework::App& app, bool poll, velmoran::bridge::Limits limits) {
    auto bridge = std::make_shared<Bridge>();
    app.manage(bridge);
    if (!poll) return;
    // The loop and the reply tasks wait on the bridge's own signals, which hold them in turn: they must
    // end with the runtime, whichever way the app goes down.
    std::weak_ptr<Bridge> weak = bridge;
    app.runtime().at_stop([weak] {
        if (auto held = weak.lock()) held->stop();
    });
    auto host = std::make_shared<velmoran::bridge::Host>();
    host->runtime = &app.runtime();
    framework::App* target = &app;
    // Looked up on every call, so a website chosen after start-up (a test's fake) is the one reached.
    host->website = [target] { return commands::account::website(*target); };
    host->emit = [target](std::string_view event, const json::Value& payload) {
        (void)target->emit(event, payload);
    };
    host->limits = limits;
    velmoran::bridge::start(bridge, std::move(host));
}

void stop_bridge(framework::App& app) {
    if (auto* bridge = app.state<Bridge>()) bridge->stop();
}

void bridge_enable(Bridge& bridge, bool on) {
    bridge.enable(on);
}

void bridge_send(Bridge& bridge, std::string id, std::string line) {
    bridge.send(id, std::move(line));
}

void bridge_end(Bridge& bridge, std::string id) {
    bridge.end(id);
}

}  // namespace velmoran::commands::bridge
