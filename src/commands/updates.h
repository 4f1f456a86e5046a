// updates.h (commands): the Linux package update: the check, the download and the install.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>

#include "base/error.h"
#include "commands/command.h"
#include "framework/app.h"
#include "framework/channel.h"
#include "json/record.h"
#include "updates/app_update.h"
#include "updates/package_download.h"

namespace velmoran::commands::desktop {

inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// The answer of package_update.
struct PackageUpdateInfo {
    std::string kind;
    std::optional<std::string> version;
    std::optional<std::string> url;
    std::optional<std::string> notes;
};

boost::asio::awaitable<Result<PackageUpdateInfo>> package_update(framework::App& app);
boost::asio::awaitable<Result<void>> linux_update_download(framework::App& app, PackageDownload& held,
                                                           framework::Channel onProgress);
boost::asio::awaitable<Result<void>> linux_update_install(framework::App& app, PackageDownload& held);

using app_update::Downloaded;

// Fetches the update the updater's check kept under `rid`, reporting progress, and keeps it in `held`.
boost::asio::awaitable<Result<void>> mac_update_download(framework::App& app, Downloaded& held,
                                                         std::uint32_t rid, framework::Channel onProgress);
// Takes the kept update out and installs it: the bundle swap, else the updater's install.
boost::asio::awaitable<Result<void>> mac_update_install(framework::App& app, Downloaded& held);

inline constexpr std::array kUpdateCommands{
    task_command<"package_update", &package_update, "app">(),
    task_command<"linux_update_download", &linux_update_download, "app", "held", "onProgress">(),
    task_command<"linux_update_install", &linux_update_install, "app", "held">(),
    task_command<"mac_update_download", &mac_update_download, "app", "held", "rid", "onProgress">(),
    task_command<"mac_update_install", &mac_update_install, "app", "held">(),
};

}  // namespace velmoran::commands::desktop

template <>
struct velmoran::json::Describe<velmoran::commands::desktop::PackageUpdateInfo> {
    using T = velmoran::commands::desktop::PackageUpdateInfo;
    static constexpr auto record = json::record<T>(
        "PackageUpdateInfo", json::field("kind", &T::kind), json::optional("version", &T::version),
        json::optional("url", &T::url), json::optional("notes", &T::notes));
};
