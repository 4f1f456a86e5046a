/*
 * Joins the web commands to the functions in velmoran::web that do the work, adding the app id
 * where one is needed and passing their errors on unchanged.
 */
#include "commands/web.h"

namespace velmoran::commands::web {

WebSettings web_settings(framework::App& app, WebConfig& config) {
    return velmoran::web::settings(config, app.paths().app_id);
}

Result<void> web_settings_set(store::Db& db, WebConfig& config, WebSettingsUpdate update) {
    return velmoran::web::save_settings(db, config, update);
}

Result<void> web_token_set(framework::App& app, std::string token) {
    return velmoran::web::set_token(app.paths().app_id, token);
}

boost::asio::awaitable<Result<FetchResult>> net_fetch(WebConfig& config, WebFetch& fetch, std::string url,
                                                      std::optional<FetchOptions> options) {
    // Qualified in full because plain `web::` would find this namespace first and the command
    // would call itself.
    co_return co_await velmoran::web::net_fetch(config, fetch, std::move(url), std::move(options));
}

}  // namespace velmoran::commands::web
