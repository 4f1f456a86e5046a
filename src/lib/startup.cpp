#include "lib/startup.h"

#include <filesystem>
#include <system_error>

#include "lib/legacy.h"
#include "log/file.h"
#include "log/log.h"
#include "updates/app_update.h"
#include "updates/feedback.h"
#include "updates/package_download.h"

namespace velmoran::lib {

Result<void> start_shell(framework::App& app, bool to_stdout) {
    const framework::Paths& paths = app.paths();
    if (paths.log_dir.empty()) return fail("the log folder is unknown");
    TRY(log::install({.folder = paths.log_dir, .to_stdout = to_stdout, .now = {}}));
    // A clean start would otherwise leave no trace in the log at all.
    log::info("velmoran_lib", "started {}", VELMORAN_VERSION);

    if (paths.data_dir.empty()) return fail("the application data folder is unknown");
    migrate_legacy_data_dir(paths.data_dir);
    std::error_code ec;
    std::filesystem::create_directories(paths.data_dir, ec);
    if (ec) return fail("could not create the data folder {}: {}", paths.data_dir.string(), ec.message());
    migrate_legacy_database(paths.data_dir);
    // On Linux the local data folder is the data folder itself, taken over just above; the log folder
    // lies apart under $XDG_STATE_HOME, so there is no second former folder to look for.

    app.manage(std::make_shared<feedback::FeedbackFiles>(
        feedback::install_panic_hook(paths.log_dir, paths.data_dir)));
    return {};
}

void manage_update_states(framework::App& app, std::shared_ptr<app_update::UpdaterSettings> settings) {
    if (!settings) settings = std::make_shared<app_update::UpdaterSettings>();
    framework::install_updater(app, settings->updater);
    app.manage(std::move(settings));
    app.manage(std::make_shared<app_update::Downloaded>());
    app.manage(std::make_shared<commands::desktop::PackageDownload>());
}

}  // namespace velmoran::lib
