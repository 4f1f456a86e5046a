// setup.h: the setup hook that registers the managed states and wires the command table, the
// single-instance probe, and the menu relay.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "bridge/bridge.h"
#include "commands/table.h"
#include "framework/app.h"
#include "framework/call.h"
#include "imagegen/engine.h"
#include "lib/test_flavour.h"
#include "local_api/local_api.h"
#include "web/address.h"

namespace velmoran::runtime {
struct Options;
}
namespace velmoran::data::store {
class DataStore;
}

namespace velmoran::lib {

// The identifier of the released app. Development runs add ".dev" and tests ".test"; which one is in
// effect is chosen when the app starts, not when it is built.
inline constexpr std::string_view kBuiltinAppIdentifier = VELMORAN_APP_ID;
inline constexpr std::string_view kTestAppIdentifier = VELMORAN_APP_ID ".test";
inline constexpr std::string_view kDevAppIdentifier = VELMORAN_APP_ID ".dev";

struct SetupOptions {
    // Set by velmoran-cli: the process-wide start-up clean-ups (left-over servers, sweeps, the phone
    // bridge loop) are skipped, because the tool runs beside nothing and only for one call.
    bool headless_tool = false;
    // Where engines come from and how long installs may wait; empty: the built-in catalogue and mirror.
    std::shared_ptr<const runtime::Options> runtime;
    // Provider host names pinned to local fakes and the fakes' CA: the test flavour's window tests.
    std::optional<ProviderNetwork> provider_network;
    // How an image server start waits; tests shorten it.
    imagegen::ServerWaits image_server_waits;
    // The local API's waits and credential store calls; tests shorten the one and fail the other.
    local_api::Waits local_api_waits;
    local_api::KeyStore local_api_keys;
    // The phone bridge's relay time limits; tests shorten them.
    bridge::Limits bridge_limits;
    // The web fetch's name lookups; empty: the system's resolver.
    std::shared_ptr<web::Resolver> web_resolver;
};

// Registers every managed state, in start-up order, and wires the command handler. Runs once.
Result<void> setup(framework::App& app, const SetupOptions& options);

// Opens and migrates the data store at `path` (the data folder's data.sqlite); creates no folder. The
// error is the engine's text.
Result<std::shared_ptr<data::store::DataStore>> open_data_store(std::filesystem::path path,
                                                                const framework::Clock& clock);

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
