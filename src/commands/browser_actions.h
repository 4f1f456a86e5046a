// browser_actions.h (commands): the assistant reading and moving the browser pane's page. They never make
// the pane: without one (no browser_show yet) each fails "The browser is not open" once its own argument
// checks have passed. The numbers a reading writes into the page are what the acting commands take.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/command.h"
#include "framework/app.h"
#include "json/value.h"

namespace velmoran::commands::browser {

inline constexpr std::string_view kNoPane = "The browser is not open";

// A reading whose text has fewer characters than this is taken again, at most twice, kReadAgain apart.
inline constexpr std::size_t kBlankText = 40;
inline constexpr std::chrono::milliseconds kReadAgain{1500};

// The pane, or "The browser is not open".
boost::asio::awaitable<Result<framework::Webview>> open_pane(framework::App& app);

// Goes back, reloads or goes forward ("back", "reload", "forward", exactly), then the settled page.
boost::asio::awaitable<Result<json::Value>> browser_history(framework::App& app, std::string action);
// The numbered reading from the view down, with `changing`: whether the page had not settled.
boost::asio::awaitable<Result<json::Value>> browser_read(framework::App& app, std::uint32_t maxChars);
// Scrolls by most of a screen, up for "up" and down for anything else; the offset and its largest value.
boost::asio::awaitable<Result<json::Value>> browser_scroll(framework::App& app, std::string direction);

inline constexpr std::array kBrowserActionCommands{
    task_command<"browser_history", &browser_history, "app", "action">(),
    task_command<"browser_read", &browser_read, "app", "maxChars">(),
    task_command<"browser_scroll", &browser_scroll, "app", "direction">(),
};

}  // namespace velmoran::commands::browser
