// web.h (commands): the web-search settings, its token, and the assistant's web fetch.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>

#include "base/error.h"
#include "commands/command.h"
#include "framework/app.h"
#include "web/fetch.h"
#include "web/settings.h"

namespace velmoran::commands::web {

using velmoran::web::FetchOptions;
using velmoran::web::FetchResult;
using velmoran::web::WebConfig;
using velmoran::web::WebFetch;
using velmoran::web::WebSettings;
using velmoran::web::WebSettingsUpdate;

WebSettings web_settings(framework::App& app, WebConfig& config);
Result<void> web_settings_set(store::Db& db, WebConfig& config, WebSettingsUpdate update);
// The token is required: a call that forgot it must not delete the stored one. A blank one does.
Result<void> web_token_set(framework::App& app, std::string token);

boost::asio::awaitable<Result<FetchResult>> net_fetch(WebConfig& config, WebFetch& fetch, std::string url,
                                                      std::optional<FetchOptions> options);

inline constexpr std::array kWebCommands{
    task_command<"net_fetch", &net_fetch, "config", "fetch", "url", "options">(),
    sync_command<"web_settings", &web_settings, "app", "config">(),
    sync_command<"web_settings_set", &web_settings_set, "db", "config", "update">(),
    sync_command<"web_token_set", &web_token_set, "app", "token">(),
};

}  // namespace velmoran::commands::web
