/*
 * Lists, describes, downloads and deletes models for the page. A download runs as a spawned task
 * that goes on after the command has answered. `Downloads` is the shared state between the two:
 * `model_download` enters an id there and hands the control it gets to the task, while pause,
 * cancel and delete reach the task by signalling that id. Deleting goes in a fixed order: server,
 * logs, download, folder.
 */
#include "commands/models.h"

#include <exception>
#include <memory>
#include <utility>

#include "runtime/server.h"

namespace velmoran::commands::models {

namespace m = velmoran::models;

void start_model_dirs(framework::App& app) {
    app.manage(std::make_shared<m::ModelDirs>(m::model_roots(app.paths().data_dir)));
}

void start_downloads(framework::App& app) {
    app.manage(std::make_shared<m::Downloads>());
}

std::vector<m::ModelEntry> models_scan(m::ModelDirs& dirs) {
    return m::scan(dirs);
}

Result<void> model_save_info(m::ModelDirs& dirs, std::string model_id, json::Value info) {
    return m::save_description(dirs, model_id, info);
}

Result<void> model_download(framework::App& app, m::ModelDirs& dirs, velmoran::runtime::Runtime& runtime,
                            m::Downloads& downloads, m::DownloadRequest request) {
    const auto& options = runtime.options();
    // Checked before `enter`, so a refused request leaves no entry behind in `downloads`.
    TRY(m::check_request(request, options.hf_host, options.preview_prefix));
    auto control = TRY(downloads.enter(request.model_id));
    // Already downloading: that task goes on, and this call starts nothing.
    if (!control) return {};
    // A failed emit (no window to hear it) must not end the download.
    m::DownloadSink emit = [&app](const m::ModelDownloadProgress& payload) {
        (void)app.emit("download-progress", payload);
    };
    // The sink holds `app` by reference, so the app has to outlive the download task.
    m::DownloadContext context{runtime, app.runtime(), downloads, std::move(emit)};
    // Built as a local of its own, because `request` and its `model_id` are moved into the task
    // below.
    std::filesystem::path folder = dirs.app / request.model_id;
    app.runtime().spawn(
        m::download_task(std::move(context), std::move(folder), std::move(request), std::move(*control)));
    return {};
}

void model_pause(m::Downloads& downloads, std::string model_id) {
    downloads.signal(model_id, m::kPause);
}

Result<void> model_cancel(m::ModelDirs& dirs, m::Downloads& downloads, std::string model_id) {
    if (downloads.contains(model_id)) {
        downloads.signal(model_id, m::kCancel);
        return {};
    }
    return m::delete_model_folder(dirs, model_id);
}

boost::asio::awaitable<Result<void>> model_delete(framework::App& app, m::ModelDirs& dirs,
                                                  velmoran::runtime::Runtime& runtime,
                                                  m::Downloads& downloads, std::string model_id) {
    framework::Runtime& threads = app.runtime();
    // A copy to give away: `model_id` is still needed for the logs, the signal and the folder.
    std::string stopping = model_id;
    co_await velmoran::runtime::stop_model(runtime, threads, std::move(stopping));
    // An unsafe id would make the role's log names a path out of the log folder.
    if (m::safe_name(model_id)) velmoran::runtime::remove_server_logs(runtime, "chat-" + model_id);
    downloads.signal(model_id, m::kCancel);
    const auto& waits = runtime.options().download_waits;
    // Gives the signalled task time to leave the registry, at most `delete_polls` sleeps; with 3
    // polls the removal starts after the third sleep even if the entry is still there.
    for (int i = 0; i < waits.delete_polls && downloads.contains(model_id); ++i)
        co_await threads.sleep_for(waits.delete_poll);
    m::ModelDirs copy = dirs;
    // A named local, so the lambda and what it refers to live in this coroutine's frame until the
    // await ends.
    auto remove = [&copy, &model_id] { return m::delete_model_folder(copy, model_id); };
    try {
        co_return co_await threads.blocking(remove);
    } catch (const std::exception& e) {
        co_return fail(std::string(e.what()));
    }
}

}  // namespace velmoran::commands::models
