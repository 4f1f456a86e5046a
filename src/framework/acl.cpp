/*
 * Decides which calls from a page get through, by comparing text and keeping no mutable state. A
 * call first has to come from the right web view and origin; a framework command must then also be
 * found in a fixed, sorted table. Refusals are returned as text for the caller to send back, and
 * an empty optional means the call may go on. Separately, addresses handed to the opener are
 * matched against a short list of wildcard patterns.
 */
#include "framework/acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "framework/config.h"

namespace velmoran::framework::acl {

namespace {

// The main window's grant resolved into command keys: the core modules' default sets, the theme setter,
// and the deep-link, notification, opener and updater defaults, the message dialog and restart.
constexpr std::array<std::string_view, 119> kAllowed = {
    // app
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    // deep-link, dialog
    "plugin:deep-link|get_current",
    "plugin:dialog|message",
    // event
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // notification
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|remove_listener",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    // opener
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    // path
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // process, resources
    "plugin:process|restart",
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // updater
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_theme",
    "plugin:window|theme",
    "plugin:window|title",
};

constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:*", "tel:*", "http://*", "https://*"};

// `*` matches any run of characters; iterative, with one backtrack point, so no input can make it deep.
bool glob_match(std::string_view pattern, std::string_view text) {
    // p and t walk the pattern and the text. star is the index of the last star passed, or npos
    // before the first one, and resume is the text index where that star's run currently ends.
    // Going back only to the latest star is enough, because whatever an earlier star matched can
    // stay as it is.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes an empty run: p moves past it while t stays, and the longer
            // runs are tried only after a mismatch.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lengthen the star's run by one character and retry what follows it. With "mailto:*"
            // and "mailto:ab", the star sits at 7 with resume 7; p is then at the pattern's end,
            // so resume goes to 8 and then 9, where the text is used up and the loop ends. resume
            // only grows, so the retries are bounded by the text's length.
            p = star + 1;
            t = ++resume;
        } else {
            // A mismatch before any star cannot be repaired by a longer run.
            return false;
        }
    }
    // The text is used up, so the remaining pattern may hold nothing but stars, each matching an
    // empty run. This is also what lets an empty text match "*".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace

std::span<const std::string_view> allowed_commands() {
    // The span points at an array with static storage, so it stays valid for the whole run of the
    // program.
    return kAllowed;
}

std::optional<std::string> refuse_caller(std::string_view key, std::string_view webview,
                                         std::string_view origin) {
    // Both parts must hold: the label alone would admit the main window after it had moved to a
    // foreign page, and the origin alone would admit another web view showing the app's page.
    if (webview == kMainLabel && origin == config::kAppOrigin) return std::nullopt;
    return fmt::format("Command {} not allowed by ACL", key);
}

std::optional<std::string> refuse(std::string_view key, std::string_view webview, std::string_view origin) {
    if (auto refusal = refuse_caller(key, webview, origin)) return refusal;
    // Binary search relies on the table's byte order. A key added out of place could be refused
    // although it is listed, or hide its neighbours from the search.
    if (std::binary_search(kAllowed.begin(), kAllowed.end(), key)) return std::nullopt;
    return fmt::format("Command {} not allowed by ACL", key);
}

bool opener_admits(std::string_view url) {
    // One matching pattern is enough; a URL that fits none, the empty one included, is turned
    // down.
    return std::any_of(kOpenerScope.begin(), kOpenerScope.end(),
                       [&](std::string_view pattern) { return glob_match(pattern, url); });
}

}  // namespace velmoran::framework::acl
