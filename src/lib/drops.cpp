/*
 * Passes a drop from the main thread to a coroutine that has the files stored and announces their
 * records.
 */
#include "lib/drops.h"

#include "commands/attachments.h"

namespace velmoran::lib {

void on_files_dropped(framework::App& app, std::string_view label, std::vector<std::string> paths) {
    if (label != kMainWebview) return;
    // The coroutine holds `app` by reference, so the app must outlive it; it owns the paths.
    app.runtime().spawn(import_dropped_files(app, std::move(paths)));
}

boost::asio::awaitable<void> import_dropped_files(framework::App& app, std::vector<std::string> paths) {
    auto folder = commands::attachments::attachments_dir(app);
    auto records =
        co_await commands::attachments::store_in_background(app.runtime(), std::move(paths), folder);
    if (!records) co_return;
    (void)app.emit(kAttachmentsDroppedEvent, *records);
}

}  // namespace velmoran::lib
