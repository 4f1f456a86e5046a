/*
 * Both page commands go through one helper, which resolves the website and gives open_page a
 * callback that opens the address through the app's plugins.
 */
#include "commands/account_pages.h"

#include "account/account.h"

namespace velmoran::commands::account {

velmoran::account::Website website(const framework::App& app) {
    return velmoran::account::website_for(app.state<velmoran::account::Website>(), app.paths().app_id);
}

namespace {

// The page is not checked here; an error from open_page goes back to the caller unchanged.
Result<void> open(framework::App& app, std::string_view page) {
    auto opener = [&app](const std::string& address) { return app.plugins().open_url(address); };
    return velmoran::account::open_page(opener, website(app), page);
}

}  // namespace

Result<void> account_open_page(framework::App& app, std::string page) {
    return open(app, page);
}

Result<void> account_open_devices(framework::App& app) {
    return open(app, "account/devices");
}

}  // namespace velmoran::commands::account
