// lib.h: the application's command table and the handler the framework hands every IPC call to, the
// setup hook that registers the managed states, and the menu relay.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "commands/command.h"
#include "error.h"
#include "framework/app.h"
#include "framework/call.h"
#include "lib/test_flavour.h"

namespace velmoran::runtime {
struct Options;
}

namespace velmoran::lib {

// The identifier of the released app. Development runs add ".dev" and tests ".test"; which one is in
// effect is chosen when the app starts, not when it is built.
inline constexpr std::string_view kBuiltinAppIdentifier = VELMORAN_APP_ID;
inline constexpr std::string_view kTestAppIdentifier = VELMORAN_APP_ID ".test";
inline constexpr std::string_view kDevAppIdentifier = VELMORAN_APP_ID ".dev";

// The command handler: runs or starts the call's command and gives true, or gives false when no command
// has that name (the call untouched; the framework answers "Command {} not found").
bool dispatch_command(framework::App& app, framework::Call& call);

// The commands built so far; a name enters when its command works.
std::span<const commands::CommandEntry> command_table();

// Every command name the frontend may call, with the kind it runs as. A table entry must be listed here
// with the same kind; that is checked when the program is built.
struct CatalogueEntry {
    std::string_view name;
    commands::Kind kind;
};
std::span<const CatalogueEntry> command_catalogue();
std::optional<commands::Kind> catalogued_kind(std::string_view name);

struct SetupOptions {
    // Set by velmoran-cli: the process-wide start-up clean-ups (left-over servers, sweeps, the phone
    // bridge loop, the local API) are skipped, because the tool runs beside nothing and only for one call.
    bool headless_tool = false;
    // Where engines come from and how long installs may wait; empty: the built-in catalogue and mirror.
    std::shared_ptr<const runtime::Options> runtime;
    // Provider host names pinned to local fakes and the fakes' CA: the test flavour's window tests.
    std::optional<ProviderNetwork> provider_network;
};

// Registers every managed state, in start-up order, and wires the command handler. Runs once.
Result<void> setup(framework::App& app, const SetupOptions& options);

// Whether another process (the app, or velmoran-cli) holds the single-instance lock of this identifier.
// Only a probe: a process that must not run beside the app holds the lock instead (lock_instance).
bool instance_running(const framework::Paths& paths);

// Passes a menu click to the frontend as the event "app-menu" whose payload is the item's id as a bare
// JSON string. A failed emit is dropped: a click is never answered with an error.
void relay_menu_click(framework::App& app, std::string_view item_id);

// The built-in speech model under `folder` (the resource folder): folder/speech/ggml-base-q5_1.bin.
// Does not look at the disk.
std::filesystem::path builtin_speech_model_path(std::filesystem::path folder);

}  // namespace velmoran::lib
