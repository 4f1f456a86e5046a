/*
 * Serves the update check to the frontend and keeps what each successful check found in a
 * mutex-guarded table, so that the id sent in the reply can later be turned back into the
 * description.
 */
#include "framework/updater.h"

#include <fmt/format.h>

#include "framework/app.h"

namespace velmoran::framework {

std::uint32_t UpdaterPlugin::keep(std::string description) {
    std::lock_guard lock(mutex_);
    // Ids rise from 1 under the lock and nothing is deduplicated: two checks that find the same
    // update store it twice, as 1 and 2.
    const std::uint32_t rid = next_rid_++;
    resources_.emplace(rid, std::move(description));
    return rid;
}

Result<std::string> UpdaterPlugin::lookup(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto found = resources_.find(rid);
    if (found == resources_.end()) return fail("The resource id {} is invalid.", rid);
    return found->second;
}

void install_updater(App& app, std::shared_ptr<Updater> updater) {
    auto plugin = std::make_shared<UpdaterPlugin>(std::move(updater));
    if (!app.manage(plugin)) return;
    // The check is answered where it arrives: the updaters that exist here answer without waiting.
    app.plugins().add("plugin:updater|check", [plugin](App&, Call& call) {
        auto found = plugin->updater().check();
        if (!found) {
            call.reply.send(Reply::error(found.error().message));
            return;
        }
        if (!*found) {
            call.reply.resolve_json("null");
            return;
        }
        const std::uint32_t rid = plugin->keep(**found);
        // The description goes in unquoted, so it must already be valid JSON: id 1 with {"a":2}
        // gives {"rid":1,"update":{"a":2}}.
        call.reply.resolve_json(fmt::format(R"({{"rid":{},"update":{}}})", rid, **found));
    });
}

}  // namespace velmoran::framework
