// account.h: the account commands: the stored token, the account's state, signing out, the hosted
// extras and the cached account settings.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>

#include "account/records.h"
#include "account/sign_in.h"
#include "base/error.h"
#include "commands/command.h"
#include "framework/app.h"
#include "json/value.h"

namespace velmoran::commands::account {

// The Result keeps a failed lookup apart from a plain false.
Result<bool> account_has_token(framework::App& app);
boost::asio::awaitable<Result<velmoran::account::AccountState>> account_get_status(framework::App& app);
boost::asio::awaitable<Result<velmoran::account::SignOutResult>> account_sign_out(framework::App& app);
// The hosted answers travel as plain JSON, so these signatures fix no members and a change in
// their shape will not show up as a compile error here.
boost::asio::awaitable<Result<json::Value>> account_hosted_status(framework::App& app);
boost::asio::awaitable<Result<json::Value>> account_hosted_image(framework::App& app, json::Value request);
// Never fails once its arguments are read: the fresh settings, the cached ones, or null.
boost::asio::awaitable<json::Value> account_config(framework::App& app, std::optional<std::string> platform,
                                                   std::optional<std::string> app_version);

using velmoran::account::LoginWait;

// Both sign-in coroutines hold app and login by reference while suspended, so the two objects must
// outlive the task. The code is taken by value and lives in the coroutine itself.
boost::asio::awaitable<Result<void>> account_start_login(framework::App& app, LoginWait& login);
boost::asio::awaitable<Result<void>> account_submit_login_code(framework::App& app, LoginWait& login,
                                                               std::string code);
void account_cancel_login(LoginWait& login);

// The strings after each function name its parameters in order, so "appVersion" stands for
// app_version, and a reordered parameter needs its string moved too. Functions returning an
// awaitable use task_command, plain ones sync_command. The array deduces its length, so a new row
// needs no count changed.
inline constexpr std::array kAccountCommands{
    task_command<"account_start_login", &account_start_login, "app", "login">(),
    task_command<"account_submit_login_code", &account_submit_login_code, "app", "login", "code">(),
    sync_command<"account_cancel_login", &account_cancel_login, "login">(),
    sync_command<"account_has_token", &account_has_token, "app">(),
    task_command<"account_get_status", &account_get_status, "app">(),
    task_command<"account_sign_out", &account_sign_out, "app">(),
    task_command<"account_hosted_status", &account_hosted_status, "app">(),
    task_command<"account_hosted_image", &account_hosted_image, "app", "request">(),
    task_command<"account_config", &account_config, "app", "platform", "appVersion">(),
};

}  // namespace velmoran::commands::account
