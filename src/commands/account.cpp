#include "commands/account.h"

#include "account/account.h"
#include "account/server_config.h"
#include "account/status.h"
#include "commands/account_pages.h"

namespace velmoran::commands::account {

Result<bool> account_has_token(framework::App& app) {
    return velmoran::account::has_token(website(app));
}

boost::asio::awaitable<Result<velmoran::account::AccountState>> account_get_status(framework::App& app) {
    co_return co_await velmoran::account::check_status(website(app));
}

boost::asio::awaitable<Result<velmoran::account::SignOutResult>> account_sign_out(framework::App& app) {
    co_return co_await velmoran::account::sign_out(website(app), app.paths().data_dir);
}

boost::asio::awaitable<Result<json::Value>> account_hosted_status(framework::App& app) {
    co_return co_await velmoran::account::hosted_status(website(app));
}

boost::asio::awaitable<Result<json::Value>> account_hosted_image(framework::App& app, json::Value request) {
    co_return co_await velmoran::account::hosted_image(website(app), std::move(request));
}

boost::asio::awaitable<json::Value> account_config(framework::App& app, std::optional<std::string> platform,
                                                   std::optional<std::string> app_version) {
    co_return co_await server_config::fetch(website(app), app.paths().data_dir, std::move(platform),
                                            std::move(app_version));
}

}  // namespace velmoran::commands::account
