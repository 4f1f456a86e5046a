/*
 * Checks whether the website still accepts this computer's stored device token, signs the computer
 * out, and makes the hosted calls. check_status reads the token, lets ask_profile turn the reply
 * into one of three outcomes, reads the token again and only then acts. Nothing is kept here
 * between calls: the functions share the credential store, which may change during a co_await. A
 * store failure comes back as an error, while trouble with the website becomes an Unverified state
 * carrying its message.
 */
#include "account/status.h"

#include <fmt/format.h>

#include <variant>

#include "account/server_config.h"
#include "http/reason.h"
#include "json/writer.h"
#include "web/failure_text.h"

namespace velmoran::account {

namespace {

constexpr std::string_view kUnreachable = "Couldn't reach the account website";
constexpr std::string_view kInvalidProfile = "The account website returned an invalid profile.";
constexpr std::string_view kChanged = "The account changed while it was being checked.";

struct Refused {};
// What the profile request came to: the account, a refusal of the token, or why it couldn't be told.
using ProfileOutcome = std::variant<AccountProfile, Refused, std::string>;

// The status is judged before the body, so a 401 is a refusal even when its body is empty. A 403
// or 500 becomes a message instead, which leaves the token stored.
ProfileOutcome judge_status(int status, std::string_view body) {
    if (status == 401) return Refused{};
    if (status < 200 || status > 299)
        return fmt::format("The account website returned HTTP {}.", http::status_with_reason(status));
    auto read = json::from_text<ProfileResponse>(body);
    if (!read) return std::string(kInvalidProfile);
    return std::move(read->profile);
}

// Both references must stay valid until the coroutine ends; check_status keeps the site and token
// in its own frame across the await.
boost::asio::awaitable<ProfileOutcome> ask_profile(const Website& site, const std::string& token) {
    auto prepared = authorized_request_with(site, "GET", kProfilePath, token);
    if (!prepared) co_return std::move(prepared.error().message);
    http::Outcome<http::Response> answer = co_await prepared->client->fetch(std::move(prepared->request));
    if (!answer) {
        const http::Failure& failure = answer.error();
        // The head came and the body broke off: the status still says what the website meant, and a
        // 2xx body that broke off is no profile.
        if (failure.after_head && failure.status) co_return judge_status(*failure.status, {});
        co_return web::network_error_text(kUnreachable, failure);
    }
    co_return judge_status(answer->head.status, answer->body);
}

}  // namespace

Result<bool> has_token(const Website& site) {
    std::optional<std::string> token = TRY(read_device_token(site));
    // False means that the read worked and found nothing; a failed read has already returned its
    // error.
    return token.has_value();
}

boost::asio::awaitable<Result<AccountState>> check_status(Website site) {
    CO_TRY_LET(checked, read_device_token(site));
    if (!checked) co_return AccountState(SignedOut{});
    ProfileOutcome outcome = co_await ask_profile(site, *checked);

    // A sign-in or sign-out that ran meanwhile wins: nothing is removed and no state is reported.
    CO_TRY_LET(now, read_device_token(site));
    // Comparing the optionals also catches a token that has gone: an empty `now` differs from
    // `checked`.
    if (now != checked) co_return fail(std::string(kChanged));

    if (auto* profile = std::get_if<AccountProfile>(&outcome))
        co_return AccountState(SignedIn{std::move(*profile)});
    if (std::holds_alternative<Refused>(outcome)) {
        if (auto removed = remove_device_token(site); !removed)
            co_return tl::make_unexpected(removed.error());
        co_return AccountState(SignedOut{});
    }
    // Only the string alternative is left here, so std::get can't throw.
    co_return AccountState(Unverified{std::move(std::get<std::string>(outcome))});
}

boost::asio::awaitable<Result<SignOutResult>> sign_out(Website site, std::filesystem::path data_dir) {
    // Done before the token is read, so the cached settings go even when that read fails or finds
    // no token.
    server_config::remove(data_dir);
    CO_TRY_LET(token, read_device_token(site));
    if (!token) co_return SignOutResult{true};
    // Revoking needs the token, so it comes before the removal; a false result is only reported.
    const bool revoked = co_await revoke_device_token(site, *token);
    if (auto removed = remove_device_token(site); !removed) co_return tl::make_unexpected(removed.error());
    co_return SignOutResult{revoked};
}

boost::asio::awaitable<Result<json::Value>> hosted_status(Website site) {
    CO_TRY_LET(request, authorized_request(site, "GET", kHostedStatusPath));
    co_return co_await send_json(std::move(request), "Couldn't read the usage");
}

boost::asio::awaitable<Result<json::Value>> hosted_image(Website site, json::Value body) {
    CO_TRY_LET(request, authorized_request(site, "POST", kHostedImagePath));
    request.request.limits.total = kHostedImageLimit;
    request.request.headers.push_back({"Content-Type", "application/json", false});
    request.request.body = json::to_text(body);
    co_return co_await send_json(std::move(request), "Couldn't read the picture");
}

}  // namespace velmoran::account
