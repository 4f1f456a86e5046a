// browser_pane.h (commands): showing the browser pane at a place in the window, and hiding it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>

#include "base/error.h"
#include "browser/pane.h"
#include "commands/command.h"
#include "framework/app.h"

namespace velmoran::commands::browser {

using velmoran::browser::Bounds;

// The pane's face of the app.
velmoran::browser::PaneApp pane_app(framework::App& app);

// Makes the pane on first use, then moves, sizes (at least 1 × 1) and shows it; a later call moves the
// same page.
boost::asio::awaitable<Result<void>> browser_show(framework::App& app, Bounds bounds);
// Hides the pane, keeping its page; nothing when there is none.
boost::asio::awaitable<Result<void>> browser_hide(framework::App& app);

inline constexpr std::array kBrowserPaneCommands{
    task_command<"browser_show", &browser_show, "app", "bounds">(),
    task_command<"browser_hide", &browser_hide, "app">(),
};

}  // namespace velmoran::commands::browser
