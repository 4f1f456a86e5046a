// account_pages.h: the account commands that open the website's pages in the user's browser.
#pragma once
#include <array>
#include <string>

#include "account/account.h"
#include "base/error.h"
#include "commands/command.h"
#include "framework/app.h"

namespace velmoran::commands::account {

// The Website that account commands talk to: the one the app manages (tests), else the built-in one.
velmoran::account::Website website(const framework::App& app);

// `page` must be one of the website's known pages, spelled exactly.
Result<void> account_open_page(framework::App& app, std::string page);
Result<void> account_open_devices(framework::App& app);

inline constexpr std::array kAccountPageCommands{
    sync_command<"account_open_page", &account_open_page, "app", "page">(),
    sync_command<"account_open_devices", &account_open_devices, "app">(),
};

}  // namespace velmoran::commands::account
