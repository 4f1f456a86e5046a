// acl.h: the permission gate of the framework's own commands ("plugin:<module>|<command>"). Only the main
// page, served from the app's own assets, may call them, and only the commands its grant names.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/call.h"

namespace velmoran::framework::acl {

// The label of the one window whose page may call framework commands and receive the app's events.
inline constexpr std::string_view kMainLabel = "main";

// Every framework command the main window is granted, sorted.
std::span<const std::string_view> allowed_commands();

// The refusal of a framework call, or none when the gate admits it: the key must be granted, and the
// call must come from the web view labelled "main" on the app's origin. Another web view or origin is
// refused with the same text, so a page that is not ours learns nothing about the grant.
std::optional<std::string> refuse(std::string_view key, std::string_view webview, std::string_view origin);

// Whether the opener may open `url`: it matches one of "mailto:*", "tel:*", "http://*", "https://*".
bool opener_admits(std::string_view url);

}  // namespace velmoran::framework::acl
