// calls.cpp: the account calls that go over the network: the client, authorised requests, their
// JSON answers and revoking the device token.
#include <fmt/format.h>

#include "account/account.h"
#include "http/status_text.h"
#include "json/reader.h"
#include "web/failure_text.h"

namespace velmoran::account {

namespace {

constexpr std::string_view kDeviceTokenPath = "api/account/device-token";
constexpr std::string_view kUnreachable = "Couldn't reach the account website";

// The token is copied into the header text, so the view need not outlive this call. The `true`
// marks the header as sensitive. The pins travel with each request, unlike the extra CA, which is
// fixed when the client is made.
http::Request request_to(const Website& site, std::string_view method, std::string address,
                         std::string_view token) {
    http::Request request;
    request.method = std::string(method);
    request.url = std::move(address);
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", token), true});
    request.pins = site.pins;
    return request;
}

}  // namespace

Result<std::shared_ptr<http::Client>> http_client(const Website& site) {
    // Held until the client is made, so two first callers can't each make one. A failed creation
    // leaves the slot empty, and the next call tries again.
    const std::lock_guard lock(site.clients->mutex);
    if (site.clients->client) return site.clients->client;
    http::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    options.connect = kConnectLimit;
    // Only the whole-request limit: a silence limit of its own would cut a long poll that a caller
    // holds open under a longer limit.
    options.read_silence = std::nullopt;
    options.total = kRequestLimit;
    // Taken from the call that makes the client: a copy of the Website that shares the slot but
    // names another CA still gets this client.
    options.extra_ca_pem = site.extra_ca_pem;
    auto client = http::Client::create(std::move(options));
    if (!client) return fail("Could not prepare account connection: {}", client.error().message);
    site.clients->client = std::move(*client);
    return site.clients->client;
}

Result<AuthorizedRequest> authorized_request(const Website& site, std::string_view method,
                                             std::string_view path) {
    // Read afresh on each call, so once the token is removed the next call fails here, before a
    // client or an address is asked for.
    std::optional<std::string> token = TRY(read_device_token(site));
    if (!token) return fail("Not signed in.");
    return authorized_request_with(site, method, path, *token);
}

Result<AuthorizedRequest> authorized_request_with(const Website& site, std::string_view method,
                                                  std::string_view path, std::string_view token) {
    std::shared_ptr<http::Client> client = TRY(http_client(site));
    std::string address = TRY(website_url(site, path));
    return AuthorizedRequest{std::move(client), request_to(site, method, std::move(address), token)};
}

boost::asio::awaitable<Result<json::Value>> send_json(AuthorizedRequest request, std::string subject) {
    // The request was taken by value, so this frame holds a share of the client until the answer
    // is in, even if the caller drops its own.
    http::Outcome<http::Response> answer = co_await request.client->fetch(std::move(request.request));
    if (!answer) {
        const http::Failure& failure = answer.error();
        // The head came but its body broke off: a refusal's body counts as empty; a success's body
        // was not read, which is the caller's failure to read.
        if (failure.after_head && failure.status && (*failure.status < 200 || *failure.status > 299))
            co_return fail(cloud::hosted_error(static_cast<std::uint16_t>(*failure.status), ""));
        // Without a head the website counts as unreached. With a 2xx head the text names `subject`
        // instead: a 200 whose body is cut short is a failure to read that subject, not to
        // connect.
        co_return fail(
            web::network_error_text(failure.after_head ? std::string_view(subject) : kUnreachable, failure));
    }
    if (!answer->head.success())
        co_return fail(cloud::hosted_error(static_cast<std::uint16_t>(answer->head.status), answer->text()));
    auto value = json::parse(answer->text());
    if (!value) {
        http::Failure unreadable;
        unreadable.kind = http::FailureKind::Decode;
        unreadable.after_head = true;
        unreadable.status = answer->head.status;
        unreadable.detail = "the answer is not JSON";
        co_return fail(web::network_error_text(subject, unreadable));
    }
    co_return std::move(*value);
}

boost::asio::awaitable<bool> revoke_device_token(Website site, std::string token) {
    auto address = website_url(site, kDeviceTokenPath);
    if (!address) co_return false;
    auto client = http_client(site);
    if (!client) co_return false;
    http::Outcome<http::Response> answer =
        co_await (*client)->fetch(request_to(site, "DELETE", std::move(*address), token));
    if (!answer) co_return false;
    // A 401 means the token is refused, so revoking one that is already gone counts as done. False
    // covers the rest, from a bad origin to a 500, and doesn't prove that the token still works.
    co_return answer->head.success() || answer->head.status == 401;
}

}  // namespace velmoran::account
