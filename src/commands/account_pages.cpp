#include "commands/account_pages.h"

#include "account.h"

namespace velmoran::commands::account {

Result<void> account_open_page(framework::App& app, std::string page) {
    return velmoran::account::open_page(app, velmoran::account::website_for(app), page);
}

Result<void> account_open_devices(framework::App& app) {
    return velmoran::account::open_page(app, velmoran::account::website_for(app), "account/devices");
}

}  // namespace velmoran::commands::account
