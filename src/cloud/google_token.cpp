/*
 * Gets the access token a request needs. A fresh cached token ends the work at once; otherwise an
 * assertion is signed, posted as a form, and the token in the answer is stored in the cache before
 * it is returned. Two readings of the clock take part: wall time dates the assertion, steady time
 * measures the token's life. A failure at any step returns the user's text and stores nothing.
 */
#include "cloud/google.h"

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"
#include "web/failure_text.h"

namespace velmoran::google {

namespace {

// now + seconds, or the clock's last instant when that is further than the clock can count: a token
// that lasts for ever is harmless, an overflow is not.
TokenCache::Instant expiry_after(TokenCache::Instant now, std::uint64_t seconds) {
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(TokenCache::Instant::max() - now).count();
    // Compares before adding, so a sum that would overflow is never formed. With room for 100
    // seconds, 99 are added and 100 already give the last instant. Passing this test also means
    // the cast to a signed count below can't change the value.
    if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return TokenCache::Instant::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

const std::string* string_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.get(name);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> access_token(ServiceAccount account, TokenCache& cache,
                                                         http::Client& client, const framework::Clock& clock,
                                                         TokenExchange exchange,
                                                         std::optional<StopSignal> stop) {
    if (auto token = cache.fresh(account.connection_id, clock.steady_now())) co_return std::move(*token);

    const auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now_ms()));
    Result<std::string> jwt =
        sign_assertion(account.client_email, account.private_key_id, account.private_key, wall);
    if (!jwt) co_return tl::make_unexpected(std::move(jwt.error()));

    http::Request request;
    request.method = "POST";
    request.url = std::string(kTokenEndpoint);
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    request.body = token_form(*jwt);
    request.limits.total = exchange.limit;
    request.pins = std::move(exchange.pins);

    const http::RedirectPolicy no_redirects;
    http::Outcome<http::Response> answer =
        co_await client.fetch(std::move(request), no_redirects, std::move(stop));
    if (!answer) co_return fail(web::network_error_text("Couldn't reach the provider", answer.error()));

    const int status = answer->head.status;
    const json::Value body = json::parse(answer->text()).value_or(json::Value(nullptr));
    const std::string* token = string_member(body, "access_token");
    if (answer->head.success() && token) {
        const json::Value* expires_in = body.get("expires_in");
        // Read again after the answer, so the life counts from its arrival. An "expires_in" of
        // 3599 sets the expiry 3599 seconds from here; a missing, negative or quoted one takes the
        // default lifetime.
        const auto now = clock.steady_now();
        const TokenCache::Instant expiry = expires_in && expires_in->is_u64()
                                               ? expiry_after(now, expires_in->as_u64())
                                               : now + kDefaultLifetime;
        cache.store(account.connection_id, *token, expiry);
        co_return *token;
    }

    // Also reached by a success status without a string token. The description is preferred, being
    // the fuller text; the "error" code stands in for it.
    const std::string* reason = string_member(body, "error_description");
    if (!reason) reason = string_member(body, "error");
    co_return fail("Google refused the service account key (HTTP {}): {}", status,
                   reason ? std::string_view(*reason) : std::string_view("no reason given"));
}

}  // namespace velmoran::google
