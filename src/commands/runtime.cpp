/*
 * Builds the model runtime at start-up and answers the calls that prepare an engine. start_runtime
 * gives the finished state to the app, and the later calls receive it by reference. Installing an
 * engine reports through a sink that emits "runtime-progress"; the MLX call emits one closing
 * event of the same name before it answers. In both, the result of the emit is dropped and only
 * the work itself decides the answer.
 */
#include "commands/runtime.h"

#include <utility>

#include "log/log.h"
#include "runtime/install.h"

namespace velmoran::commands::runtime {

Result<void> start_runtime(framework::App& app, const velmoran::runtime::Options* options, bool clean_up) {
    const framework::Paths& paths = app.paths();
    auto state = velmoran::runtime::Runtime::create(
        paths.data_dir, options ? *options : velmoran::runtime::Options::built_in(paths.resource_dir));
    if (!state) return fail(std::move(state.error()));
    if (clean_up) {
        const std::size_t stopped = velmoran::runtime::kill_orphan_servers((*state)->runtime_dir());
        if (stopped != 0)
            log::info("velmoran_lib", "stopped {} model server(s) left over from a previous session",
                      stopped);
        TRY(velmoran::runtime::spawn_engine_cleanup((*state)->runtime_dir()));
    }
    // Comes last because the move empties `state`, which the clean-up above still reads for its
    // folder. It also means that a failed clean-up returns before any state is handed to the app.
    app.manage(std::move(*state));
    return {};
}

boost::asio::awaitable<Result<void>> runtime_ensure(framework::App& app, velmoran::runtime::Runtime& runtime,
                                                    std::string backend, std::vector<std::string> assets) {
    // A failed emit (no window to hear it) must not fail the install.
    // A named sink, not a temporary: g++ 12 destroys non-trivial temporaries of a co_await twice.
    velmoran::runtime::ProgressSink progress = [&app](const velmoran::runtime::RuntimeProgress& payload) {
        (void)app.emit("runtime-progress", payload);
    };
    auto installed = co_await velmoran::runtime::install_engine(runtime, app.runtime(), progress,
                                                                std::move(backend), std::move(assets));
    if (!installed) co_return fail(std::move(installed.error()));
    co_return Result<void>{};
}

bool mlx_supported() {
    return velmoran::mlx::supported();
}

boost::asio::awaitable<Result<void>> mlx_ensure(framework::App& app, velmoran::runtime::Runtime& runtime,
                                                velmoran::mlx::Kind kind) {
    Result<void> prepared = velmoran::mlx::prepare(runtime.mlx(), kind);
    // Every preparation ends with exactly one closing event, whatever it reached.
    velmoran::runtime::RuntimeProgress closing;
    closing.backend = "mlx";
    // The phase and the answer both come from `prepared`, so the event and the Result can't
    // disagree.
    closing.phase = prepared ? "ready" : "failed";
    if (!prepared) closing.error = prepared.error().message;
    (void)app.emit("runtime-progress", closing);
    co_return prepared;
}

}  // namespace velmoran::commands::runtime
