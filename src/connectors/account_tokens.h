// account_tokens.h: the GitHub connector's tokens, which only the account website can issue, renew and
// revoke (it holds the OAuth application's secret), and the GitHub user a new sign-in belongs to. All
// of it leaves through the account website's client, so it carries that client's agent and limits.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "account/account.h"
#include "connectors/records.h"
#include "framework/clock.h"
#include "http/client.h"
#include "json/value.h"

namespace velmoran::connectors {

inline constexpr std::string_view kAccountFirstText = "Sign in to your account first (Settings → Account).";
inline constexpr std::string_view kAccountExpiredText =
    "Your account sign-in has expired. Sign in again (Settings → Account).";
inline constexpr std::string_view kTooManyAttemptsText = "Too many attempts. Wait a minute and try again.";
inline constexpr std::string_view kAccountUnreadableText = "The account website sent an unreadable answer.";

// A failed request: the sentence, and the answer's HTTP status when an answer came, so that a caller
// tells a refused sign-in by its status, never by the text.
struct RequestFailure {
    std::string message;
    std::optional<int> status;
};
template <class T>
using Requested = tl::expected<T, RequestFailure>;

// POSTs `body` (written with its keys in ascending byte order) to "api/account/connectors/{id}/token"
// with the account's device token. A 2xx answer is handed back; anything else is a sentence.
boost::asio::awaitable<Requested<http::Response>> account_token_request(account::Website site, std::string id,
                                                                        json::Value body);

// The same request, its answer read as new `Tokens` (lifetimes counted from `clock`'s now).
boost::asio::awaitable<Requested<Tokens>> account_token_swap(account::Website site, std::string id,
                                                             json::Value body, const framework::Clock& clock);

struct GitHubUser {
    std::string login;
    std::optional<std::string> name;  // only when it holds a character other than white space, as sent
};

// GET `origin` + "/user" with `token`.
boost::asio::awaitable<Requested<GitHubUser>> fetch_github_user(account::Website site, std::string origin,
                                                                std::string token);

}  // namespace velmoran::connectors
