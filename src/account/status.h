// status.h: the account as the frontend asks about it: is a token stored, whose account is it and is it
// still accepted, signing this computer out, and the hosted extras that come with the account.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "account/account.h"
#include "account/records.h"
#include "base/error.h"
#include "json/value.h"

namespace velmoran::account {

inline constexpr std::string_view kProfilePath = "api/account/profile";
inline constexpr std::string_view kHostedStatusPath = "api/hosted/status";
inline constexpr std::string_view kHostedImagePath = "api/hosted/v1/images";
// A picture takes the hosted model far longer than any other account call.
inline constexpr auto kHostedImageLimit = std::chrono::seconds(300);

// Whether a device token is stored; the token itself never leaves the core.
Result<bool> has_token(const Website& site);

// Checks the stored token with the website. Only a 401 for a token that is still the stored one signs
// the computer out; any other trouble leaves the token and reports the state "unverified". Fails when
// the token changed (or went) while the check ran: the answer would be about another account.
boost::asio::awaitable<Result<AccountState>> check_status(Website site);

// Deletes the cached settings, revokes the token at the website when it can be reached, and removes
// it from the credential store either way.
boost::asio::awaitable<Result<SignOutResult>> sign_out(Website site, std::filesystem::path data_dir);

// The hosted models' usage, as the website words it.
boost::asio::awaitable<Result<json::Value>> hosted_status(Website site);
// A picture from the hosted image model; `request` is sent as it is (compact, keys sorted).
boost::asio::awaitable<Result<json::Value>> hosted_image(Website site, json::Value request);

}  // namespace velmoran::account
