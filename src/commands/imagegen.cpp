#include "commands/imagegen.h"

#include <memory>
#include <utility>

namespace velmoran::commands::imagegen {

namespace ig = velmoran::imagegen;

Result<void> start_image_engine(framework::App& app, ig::ServerWaits waits) {
    auto* runtime = app.state<velmoran::runtime::Runtime>();
    if (!runtime) return fail("the image engine needs the local model runtime");
    app.manage(std::make_shared<ig::ImageEngine>(app.paths().data_dir, *runtime, waits));
    return {};
}

boost::asio::awaitable<Result<void>> image_engine_ensure(framework::App& app, ig::ImageEngine& engine,
                                                         std::string backend) {
    // A failed emit (no window to hear it) must not fail the install.
    // A named sink, not a temporary: g++ 12 destroys non-trivial temporaries of a co_await twice.
    ig::ImageProgressSink progress = [&app](const ig::ImageEngineProgress& payload) {
        (void)app.emit("image-engine-progress", payload);
    };
    co_return co_await ig::ensure_engine(engine, app.runtime(), progress, std::move(backend));
}

boost::asio::awaitable<Result<void>> image_server_start(framework::App& app,
                                                        velmoran::models::ModelDirs& dirs,
                                                        ig::ImageEngine& engine,
                                                        ig::StartImageServer request) {
    co_return co_await ig::start_image_server(engine, app.runtime(), dirs, std::move(request));
}

boost::asio::awaitable<void> image_server_stop(framework::App& app, ig::ImageEngine& engine) {
    co_await engine.stop(app.runtime());
}

boost::asio::awaitable<std::optional<std::string>> image_server_running(ig::ImageEngine& engine) {
    co_return co_await engine.running_model();
}

}  // namespace velmoran::commands::imagegen
