/*
 * Sends the GitHub connector's token requests to the account website, and asks GitHub who a new
 * token belongs to. account_token_swap builds on account_token_request and turns its successful
 * answer into Tokens; fetch_github_user goes to GitHub with the token it is given. All failures
 * become a RequestFailure, whose status is set only once a server has answered. Nothing is stored
 * here: new tokens go back to the caller.
 */
#include "connectors/account_tokens.h"

#include <fmt/format.h>

#include "base/white_space.h"
#include "connectors/answers.h"
#include "connectors/storage.h"
#include "connectors/token_request.h"
#include "json/writer.h"
#include "web/failure_text.h"

namespace velmoran::connectors {

namespace {

constexpr std::string_view kAccountUnreachable = "Couldn't reach the account website";
constexpr std::string_view kGitHubUnreachable = "Couldn't reach GitHub";
constexpr std::string_view kProfileUnreadable = "GitHub sent an unreadable profile.";

tl::unexpected<RequestFailure> failed(std::string message, std::optional<int> status = std::nullopt) {
    return tl::unexpected<RequestFailure>(RequestFailure{std::move(message), status});
}

// For errors met before a request is sent, such as an unreadable device token, hence no status.
tl::unexpected<RequestFailure> failed(const Error& error) {
    return failed(error.message);
}

std::string answered_text(int status) {
    return fmt::format("The account website answered HTTP {}.", status);
}

}  // namespace

boost::asio::awaitable<Requested<http::Response>> account_token_request(account::Website site, std::string id,
                                                                        json::Value body) {
    auto token = account::read_device_token(site);
    // The token comes in two layers: an error means reading it failed, while an empty optional
    // means nobody is signed in, which gets the sentence asking for a sign-in.
    if (!token) co_return failed(token.error());
    if (!*token) co_return failed(std::string(kAccountFirstText));
    auto client = account::http_client(site);
    if (!client) co_return failed(client.error());
    auto address = account::website_url(site, "api/account/connectors/" + id + "/token");
    if (!address) co_return failed(address.error());

    http::Request request;
    request.method = "POST";
    request.url = std::move(*address);
    request.headers.push_back({"Authorization", "Bearer " + **token, true});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_text(body);
    request.pins = site.pins;

    // Every answer is read within the bound of sign-in answers; a body beyond it keeps its status.
    auto answer = co_await (*client)->fetch(std::move(request), {}, std::nullopt,
                                            custom_connectors::kMaxAnswerBytes);
    // Only a failure other than an oversized body ends here as unreachable. An oversized answer
    // did arrive, so it goes on to be judged by its status.
    if (!answer && !answer.error().too_large)
        co_return failed(web::network_error_text(kAccountUnreachable, answer.error()));
    const int status = answer ? answer->head.status : answer.error().status.value_or(0);
    // Both statuses are tested before the body is looked at, so they give the same sentence
    // whether the body is readable, malformed or too large.
    if (status == 401) co_return failed(std::string(kAccountExpiredText), status);
    if (status == 429) co_return failed(std::string(kTooManyAttemptsText), status);
    if (!answer) {
        // Only oversized answers get here. With status 200 the request succeeded but its result
        // can't be read, so the answer is called unreadable; with 500 the sentence names the
        // status instead.
        if (status >= 200 && status <= 299) co_return failed(std::string(kAccountUnreadableText), status);
        co_return failed(answered_text(status), status);
    }
    if (answer->head.success()) co_return std::move(*answer);
    // The website's own `error` text becomes the message. A body that isn't such a record, say an
    // HTML page with status 502, gives "The account website answered HTTP 502."
    auto refused = json::from_text<Refused>(answer->body);
    if (!refused) co_return failed(answered_text(status), status);
    co_return failed(std::move(refused->error), status);
}

boost::asio::awaitable<Requested<Tokens>> account_token_swap(account::Website site, std::string id,
                                                             json::Value body, const framework::Clock& clock) {
    auto answer = co_await account_token_request(std::move(site), std::move(id), std::move(body));
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    auto swapped = json::from_text<Swapped>(answer->body);
    // Keeps the success status, so a failure can carry a 2xx: the website accepted the request,
    // but its tokens couldn't be read.
    if (!swapped) co_return failed(std::string(kAccountUnreadableText), answer->head.status);
    // Read after the answer has arrived and used for both lifetimes, so the two expiry times count
    // from the same moment. A lifetime the website left out leaves its expiry unset.
    const auto now = static_cast<std::int64_t>(now_secs(clock));
    Tokens tokens;
    tokens.access = std::move(swapped->access_token);
    tokens.refresh = std::move(swapped->refresh_token);
    if (swapped->expires_in) tokens.expires_at = expiry_after(now, *swapped->expires_in);
    if (swapped->refresh_token_expires_in)
        tokens.refresh_expires_at = expiry_after(now, *swapped->refresh_token_expires_in);
    co_return tokens;
}

// `origin` must come without a trailing slash, since "/user" is appended as it stands.
boost::asio::awaitable<Requested<GitHubUser>> fetch_github_user(account::Website site, std::string origin,
                                                                std::string token) {
    auto client = account::http_client(site);
    if (!client) co_return failed(client.error());
    http::Request request;
    request.url = origin + "/user";
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    request.headers.push_back({"Accept", "application/vnd.github+json"});
    request.headers.push_back({"X-GitHub-Api-Version", "2022-11-28"});
    request.pins = site.pins;
    auto answer = co_await (*client)->fetch(std::move(request), {}, std::nullopt,
                                            custom_connectors::kMaxAnswerBytes);
    if (!answer && !answer.error().too_large)
        co_return failed(web::network_error_text(kGitHubUnreachable, answer.error()));
    const int status = answer ? answer->head.status : answer.error().status.value_or(0);
    // Status comes before body size: an oversized 401 is reported as a refused sign-in, and only
    // an oversized 2xx falls through to the unreadable profile below.
    if (status < 200 || status > 299)
        co_return failed(fmt::format("GitHub didn't accept the new sign-in (HTTP {}).", status), status);
    if (!answer) co_return failed(std::string(kProfileUnreadable), status);
    auto user = json::from_text<User>(answer->body);
    if (!user) co_return failed(std::string(kProfileUnreadable), status);
    GitHubUser out{std::move(user->login), std::nullopt};
    // Trimming serves only the test. A name of blanks is dropped, while " Ann " is kept with its
    // spaces.
    if (user->name && !white_space::trim(*user->name).empty()) out.name = std::move(user->name);
    co_return out;
}

}  // namespace velmoran::connectors
