#include "commands/local_api.h"

#include <memory>
#include <utility>

#include "framework/config.h"
#include "runtime/runtime.h"

namespace velmoran::commands::local_api {

namespace api_ns = velmoran::local_api;

void start_local_api(framework::App& app, api_ns::Waits waits, api_ns::KeyStore keys) {
    api_ns::Context context;
    context.app_id = app.paths().app_id;
    context.data_dir = app.paths().data_dir;
    context.version = std::string(framework::config::kVersion);
    // A failed emit (no window to hear it) is the relay's to ride out: the request then ends at its
    // deadline, or the cancel simply goes unheard.
    context.emit = [&app](std::string_view event, const json::Value& payload) {
        (void)app.emit(event, payload);
    };
    context.threads = &app.runtime();
    context.models = app.state<velmoran::runtime::Runtime>();
    context.keys = std::move(keys);
    context.waits = waits;
    app.manage(std::make_shared<LocalApi>(std::move(context)));
}

boost::asio::awaitable<Result<std::uint16_t>> local_api_start(framework::App& app, std::uint16_t port,
                                                              bool cors) {
    auto* api = app.state<LocalApi>();
    if (!api) co_return fail(missing_state_text("api", "local_api_start"));
    std::shared_ptr<LocalApi> held = api->shared_from_this();
    co_return co_await api_ns::local_api_start(std::move(held), port, cors);
}

void local_api_stop(framework::App& app) {
    if (auto* api = app.state<LocalApi>()) api_ns::local_api_stop(*api);
}

}  // namespace velmoran::commands::local_api
