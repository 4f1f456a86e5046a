/*
 * Checks a typed search server address, keeps it both in the store and in a shared WebConfig, and
 * handles the access token apart from them through the keychain. load_settings fills the WebConfig
 * from the stored row, save_settings changes row and WebConfig together, and settings_snapshot
 * hands out copies taken under the lock. Typed and stored text pass the same check_searxng_url, so
 * the WebConfig gets no address that fails it.
 */
#include "web/settings.h"

#include "base/white_space.h"
#include "keychain/keychain.h"

namespace velmoran::web {

namespace {

constexpr std::string_view kNotAnAddress = "That isn't a web address (e.g. http://localhost:8888).";
constexpr std::string_view kNotAServer =
    "Use an http:// or https:// address without a user name or password.";
constexpr std::string_view kBusy = "busy";

}  // namespace

Result<url::Url> check_searxng_url(std::string_view text) {
    auto parsed = url::parse(white_space::trim(text));
    if (!parsed) return fail(std::string(kNotAnAddress));
    const bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
    if (!web || !parsed->has_host() || parsed->hostname().empty() || !parsed->username().empty() ||
        !parsed->password().empty())
        return fail(std::string(kNotAServer));
    return std::move(*parsed);
}

std::shared_ptr<WebConfig> load_settings(store::Db& db) {
    auto config = std::make_shared<WebConfig>();
    // The result is layered: the lock, the read, then the row itself, so each must be tested
    // before the next is dereferenced.
    auto stored =
        db.with([](store::Connection& connection) { return store::get_setting(connection, kSearxngKey); });
    // The lock is released here; a poisoned store and a failed read both mean no server.
    if (!stored || !*stored || !**stored || (***stored).empty()) return config;
    auto server = check_searxng_url(***stored);
    if (!server) return config;
    if (auto locked = config->server.lock()) **locked = std::move(*server);
    return config;
}

std::optional<url::Url> settings_snapshot(WebConfig& config) {
    auto locked = config.server.lock();
    if (!locked) return std::nullopt;
    // The inner optional is copied as it is, so callers can't tell an unset server from a poisoned
    // lock.
    return **locked;
}

WebSettings settings(WebConfig& config, std::string_view service) {
    WebSettings out;
    if (auto server = settings_snapshot(config)) {
        std::string text = server->href();
        while (!text.empty() && text.back() == '/')
            text.pop_back();
        out.searxngUrl = std::move(text);
    }
    // A missing entry and a store that can't be read are both simply no token.
    auto token = keychain::read_secret(service, kTokenEntry);
    out.hasToken = token && !token->empty();
    return out;
}

Result<void> save_settings(store::Db& db, WebConfig& config, const WebSettingsUpdate& update) {
    auto saved = db.with([&](store::Connection& connection) -> Result<void> {
        if (!update.searxngUrl) return {};
        const std::string_view typed = white_space::trim(*update.searxngUrl);
        std::optional<url::Url> server;
        std::string value;
        if (!typed.empty()) {
            // TRY leaves only the lambda, before anything is written, so a refused address changes
            // neither the row nor `config`.
            server = TRY(check_searxng_url(typed));
            value = server->href();
        }
        // Blank input writes an empty string rather than deleting the row; load_settings reads
        // that as no server.
        TRY(store::put_setting(connection, kSearxngKey, value));
        // Taken while the store is still held: the store's lock always comes first.
        auto locked = config.server.lock();
        if (!locked) return fail(std::string(kBusy));
        **locked = std::move(server);
        return {};
    });
    // The outer result tells whether the store could be used, the inner one what the lambda
    // returned.
    if (!saved) return fail(std::move(saved.error()));
    return std::move(*saved);
}

Result<void> set_token(std::string_view service, std::optional<std::string_view> token) {
    const std::string_view trimmed = token ? white_space::trim(*token) : std::string_view();
    if (!trimmed.empty()) {
        auto written = keychain::write_secret(service, kTokenEntry, trimmed);
        if (!written) return fail("Could not save the token: " + keychain::error_text(written.error()));
        return {};
    }
    auto removed = keychain::delete_secret(service, kTokenEntry);
    if (!removed) return fail("Could not remove the token: " + keychain::error_text(removed.error()));
    return {};
}

}  // namespace velmoran::web
