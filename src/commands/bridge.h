// bridge.h (commands): the phone bridge's three commands, and the setup step that creates its state and
// starts its poll loop.
#pragma once
#include <array>
#include <string>

#include "bridge/bridge.h"
#include "commands/command.h"

namespace velmoran::commands::bridge {

using velmoran::bridge::Bridge;

// Manages the `bridge` state; with `poll`, spawns its poll loop, which sends nothing until enabled.
void start_bridge(framework::App& app, bool poll, velmoran::bridge::Limits limits = {});
// The exit's step: the loop and every reply task end, a held poll at once.
void stop_bridge(framework::App& app);

void bridge_enable(Bridge& bridge, bool on);
void bridge_send(Bridge& bridge, std::string id, std::string line);
void bridge_end(Bridge& bridge, std::string id);

inline constexpr std::array kBridgeCommands{
    sync_command<"bridge_enable", &bridge_enable, "bridge", "on">(),
    sync_command<"bridge_send", &bridge_send, "bridge", "id", "line">(),
    sync_command<"bridge_end", &bridge_end, "bridge", "id">(),
};

}  // namespace velmoran::commands::bridge
