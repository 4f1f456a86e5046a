// custom.h: the rules for what the user types when adding a connector: its name, and the address of a
// server, which must be https or plain http to this computer and never carry a user name or password.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "base/error.h"
#include "url/url.h"

namespace velmoran::custom_connectors {

// Names are counted in characters, not bytes: 40 Japanese characters pass as 40 Latin ones do.
inline constexpr std::size_t kMaxNameCharacters = 40;

inline constexpr std::string_view kBadNameText = "Give the connector a name of up to 40 characters.";
inline constexpr std::string_view kNotAnAddressText = "That isn't a web address.";
inline constexpr std::string_view kNotAllowedAddressText =
    "The address must start with https:// (or http://localhost for a server on this computer), without a "
    "user name or password.";

// The name to store: `name` without Unicode white space at either end, 1 to 40 characters, none of them
// a control character (below U+0020, or U+007F to U+009F). Otherwise kBadNameText.
Result<std::string> check_name(std::string_view name);

// https with a host, or http to exactly "localhost", "127.0.0.1" or "[::1]"; no user name, no password.
bool is_web_address(const url::Url& address);

// What the user typed, as an address under the rule above: trimmed, "https://" put in front when "://"
// occurs nowhere, parsed, its fragment removed.
Result<url::Url> check_address(std::string_view text);

// A pasted token without white space around it and without any number of "Bearer " (that case) in
// front. Only the start is trimmed before the prefixes go: trimmed at both ends first, a pasted
// "Bearer " alone would lose its space and be taken for the token "Bearer".
std::string_view without_bearer(std::string_view pasted);

// The label a server's account is named by: its host ("server" without one), and ":" and the port when
// the address names one other than its scheme's default.
std::string server_label(const url::Url& address);

// The https address of the application's OAuth client metadata document on the account website; none
// when the website's address can't be formed or is not https.
std::optional<std::string> client_metadata_url(const account::Website& site);

}  // namespace velmoran::custom_connectors
