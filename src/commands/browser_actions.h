// browser_actions.h (commands): the assistant reading and moving the browser pane's page. They never make
// the pane: without one (no browser_show yet) each fails "The browser is not open" once its own argument
// checks have passed. The numbers a reading writes into the page are what the acting commands take.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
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

// Opens an http or https address in the pane, then the settled page. An address the assistant chose
// (`byAi`) must pass the address check first, and holds the pane off local hosts from then on until the
// user opens one (see browser::hold_pane_for_assistant).
boost::asio::awaitable<Result<json::Value>> browser_navigate(framework::App& app, std::string url, bool byAi);
// Goes back, reloads or goes forward ("back", "reload", "forward", exactly), then the settled page.
boost::asio::awaitable<Result<json::Value>> browser_history(framework::App& app, std::string action);
// The numbered reading from the view down, with `changing`: whether the page had not settled.
boost::asio::awaitable<Result<json::Value>> browser_read(framework::App& app, std::uint32_t maxChars);
// Scrolls by most of a screen, up for "up" and down for anything else; the offset and its largest value.
boost::asio::awaitable<Result<json::Value>> browser_scroll(framework::App& app, std::string direction);

// The fixed waits of the acting commands: after aiming at an element before clicking it; before clicking
// an element that is no text field, and after that click; before taking the field's focus back.
inline constexpr std::chrono::milliseconds kBeforeClick{350};
inline constexpr std::chrono::milliseconds kAfterRevealClick{500};
inline constexpr std::chrono::milliseconds kBeforeTyping{250};

// Clicks the element numbered `id` (the page's own click when another element covers it), then the
// settled page: {label, page}; the agent's object when the element is gone.
boost::asio::awaitable<Result<json::Value>> browser_click(framework::App& app, std::uint32_t id);
// Types `text` into the field numbered `id` (or the one a click at that element revealed) and presses
// Enter when `submit` says so, or, without it, for a search field: {label, submitted, page}. The
// agent's object when it refused the field, picked a select list's option or found no field.
boost::asio::awaitable<Result<json::Value>> browser_type(framework::App& app, std::uint32_t id,
                                                         std::string text, std::optional<bool> submit);

// After the site's slider reached the volume, after "media", and after clicking a player that stayed
// paused (at most kPlayLooks looks).
inline constexpr std::chrono::milliseconds kAfterSlider{300};
inline constexpr std::chrono::milliseconds kAfterMedia{400};
inline constexpr std::chrono::milliseconds kAfterPlayClick{500};
inline constexpr int kPlayLooks = 6;

// Plays, pauses, mutes, unmutes, sets the volume of (through the site's own slider when there is one and
// no `id`) or seeks a player; the player's state line, or the agent's object when it refused.
boost::asio::awaitable<Result<json::Value>> browser_media(framework::App& app, std::string action,
                                                          std::optional<double> value,
                                                          std::optional<std::uint32_t> id);

inline constexpr std::array kBrowserActionCommands{
    task_command<"browser_media", &browser_media, "app", "action", "value", "id">(),
    task_command<"browser_navigate", &browser_navigate, "app", "url", "byAi">(),
    task_command<"browser_click", &browser_click, "app", "id">(),
    task_command<"browser_type", &browser_type, "app", "id", "text", "submit">(),
    task_command<"browser_history", &browser_history, "app", "action">(),
    task_command<"browser_read", &browser_read, "app", "maxChars">(),
    task_command<"browser_scroll", &browser_scroll, "app", "direction">(),
};

}  // namespace velmoran::commands::browser
