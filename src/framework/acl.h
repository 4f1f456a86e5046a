// acl.h: the permission gate of every command. Only the main page, served from the app's own assets,
// may call any command at all, the app's own or the framework's ("plugin:<module>|<command>"); of the
// framework's, only those its grant names.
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

// The refusal of any call, or none when it comes from the web view labelled "main" on the app's origin.
// Given before the command is looked up, so a page that is not ours cannot even learn which names exist.
std::optional<std::string> refuse_caller(std::string_view key, std::string_view webview,
                                         std::string_view origin);

// The refusal of a framework call, or none when the gate admits it: the key must be granted, and the
// call must come from the web view labelled "main" on the app's origin. Another web view or origin is
// refused with the same text, so a page that is not ours learns nothing about the grant.
std::optional<std::string> refuse(std::string_view key, std::string_view webview, std::string_view origin);

// Whether the opener may open `url`: it matches one of "mailto:*", "tel:*", "http://*", "https://*".
bool opener_admits(std::string_view url);

}  // namespace velmoran::framework::acl
