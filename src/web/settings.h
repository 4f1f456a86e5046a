// settings.h: the web-search server the user names (kept in the main store under "web.searxng") and its
// optional access token (kept only in the credential store, never in the store, the log or the
// frontend), with the rule that decides whether a typed address may be a search server.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/guarded.h"
#include "json/record.h"
#include "store/store.h"
#include "url/url.h"

namespace velmoran::web {

inline constexpr std::string_view kSearxngKey = "web.searxng";
inline constexpr std::string_view kTokenEntry = "searxng-token";

// The search server for the whole run: none when none is set, the stored text is not acceptable, or the
// store could not be read at start-up. Replaced in place by save_settings, never recreated.
struct WebConfig {
    Guarded<std::optional<url::Url>> server;
};

// What the settings page shows. The token itself never leaves the credential store.
struct WebSettings {
    std::optional<std::string> searxngUrl;  // the address without its trailing "/"s; null for none
    bool hasToken = false;
};

struct WebSettingsUpdate {
    std::optional<std::string> searxngUrl;  // none: change nothing
};

// The address the text names when it is an http or https address with a host and no user name or
// password; else the sentence that says what is wrong.
Result<url::Url> check_searxng_url(std::string_view text);

// The configuration that the row "web.searxng" holds; a poisoned store, a missing or unreadable row,
// an empty or unacceptable value all give no server, and nothing is reported.
std::shared_ptr<WebConfig> load_settings(store::Db& db);

// A copy of the server; none when the lock is poisoned.
std::optional<url::Url> settings_snapshot(WebConfig& config);

// The settings page's view; `service` names the credential store entry's owner (the app identifier).
WebSettings settings(WebConfig& config, std::string_view service);

// Stores the update's address (trimmed; blank clears it) and then holds it in `config`. The store's
// lock is held throughout and taken before the configuration's.
Result<void> save_settings(store::Db& db, WebConfig& config, const WebSettingsUpdate& update);

// Stores the token without surrounding white space, or removes the entry when it is blank or none.
Result<void> set_token(std::string_view service, std::optional<std::string_view> token);

}  // namespace velmoran::web

template <>
struct velmoran::json::Describe<velmoran::web::WebSettings> {
    static constexpr auto record = json::record<velmoran::web::WebSettings>(
        "WebSettings", json::field("searxngUrl", &velmoran::web::WebSettings::searxngUrl),
        json::field("hasToken", &velmoran::web::WebSettings::hasToken));
};

template <>
struct velmoran::json::Describe<velmoran::web::WebSettingsUpdate> {
    static constexpr auto record = json::record<velmoran::web::WebSettingsUpdate>(
        "WebSettingsUpdate", json::optional("searxngUrl", &velmoran::web::WebSettingsUpdate::searxngUrl));
};
