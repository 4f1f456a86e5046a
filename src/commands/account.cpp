/*
 * Turns account commands into calls on the account layer, adding the website they talk to and,
 * where needed, the app's data folder. Starting a sign-in and submitting its code both build a
 * host of callbacks, through which the sign-in reports back as app events. Starting, submitting
 * and cancelling share one LoginWait, which ties these separate calls together.
 */
#include "commands/account.h"

#include "account/account.h"
#include "account/server_config.h"
#include "account/status.h"
#include "commands/account_pages.h"

namespace velmoran::commands::account {

namespace {

// The app around a sign-in; the app outlives every sign-in task.
std::shared_ptr<velmoran::account::SignInHost> sign_in_host(framework::App& app, const LoginWait& login) {
    auto host = std::make_shared<velmoran::account::SignInHost>();
    host->runtime = &app.runtime();
    host->site = website(app);
    host->local_data_dir = app.paths().data_dir;
    framework::App* target = &app;
    // The callbacks capture the plain app pointer and not the host, so the host never owns itself.
    // A failed emit is dropped.
    host->signed_in = [target](const velmoran::account::AccountProfile& profile) {
        (void)target->emit("account-signed-in", profile);
    };
    host->login_error = [target](const std::string& message) {
        (void)target->emit("account-login-error", message);
    };
    // This event has no data of its own, so its payload is JSON null.
    host->login_paste = [target] { (void)target->emit("account-login-paste", json::Value(nullptr)); };
    host->open_url = [target](const std::string& address) { return target->plugins().open_url(address); };
    host->focus_main_window = login.focus_main_window();
    return host;
}

}  // namespace

boost::asio::awaitable<Result<void>> account_start_login(framework::App& app, LoginWait& login) {
    co_return co_await velmoran::account::start_login(sign_in_host(app, login), login);
}

// Builds a fresh host instead of reusing the one from account_start_login, so nothing but the
// LoginWait has to survive between the two commands.
boost::asio::awaitable<Result<void>> account_submit_login_code(framework::App& app, LoginWait& login,
                                                               std::string code) {
    co_return co_await velmoran::account::submit_login_code(sign_in_host(app, login), login, std::move(code));
}

// Needs neither app nor website: putting nullopt in place of the current wait is all that happens
// here.
void account_cancel_login(LoginWait& login) {
    login.replace(std::nullopt);
}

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

// An absent platform or version is passed to fetch as nullopt; no default is filled in here.
boost::asio::awaitable<json::Value> account_config(framework::App& app, std::optional<std::string> platform,
                                                   std::optional<std::string> app_version) {
    co_return co_await server_config::fetch(website(app), app.paths().data_dir, std::move(platform),
                                            std::move(app_version));
}

}  // namespace velmoran::commands::account
