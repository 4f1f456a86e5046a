/*
 * Asks a token endpoint for tokens and turns its JSON answer into `Tokens` with absolute expiry
 * times. token_request drives the rest: token_form builds the body, sign_in_client makes a client
 * for that one request, read_answer sends it under the redirect rule and the size bound, and
 * body_failure_text words a transfer that broke off. parse_expires_in and expiry_after then turn
 * the server's lifetimes into seconds on the caller's clock.
 */
#include "connectors/token_request.h"

#include <fmt/format.h>

#include <limits>

#include "account/account.h"
#include "connectors/answers.h"
#include "connectors/custom.h"
#include "connectors/storage.h"
#include "web/failure_text.h"

namespace velmoran::connectors {

namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// An optional sign and one or more decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> signed_digits(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Gathered on the negative side, which reaches one further than the positive one.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying that value * 10 - digit stays at or above kMin. At
        // -922337203685477580 the digit 8 passes and reaches kMin exactly, while 9 is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // kMin has no positive counterpart: 9223372036854775808 without a minus is out of range, and
    // negating it would overflow.
    if (value == kMin) return std::nullopt;
    return -value;
}

}  // namespace

std::optional<std::int64_t> parse_expires_in(const std::optional<json::Value>& value) {
    if (!value) return std::nullopt;
    if (value->is_i64()) return value->as_i64();
    if (value->is_u64()) {
        // Checked first because the cast below would turn 9223372036854775808 into a negative
        // lifetime.
        if (value->as_u64() > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int64_t>(value->as_u64());
    }
    if (value->is_string()) return signed_digits(value->as_string());
    return std::nullopt;
}

std::int64_t expiry_after(std::int64_t now, std::int64_t lifetime) {
    std::int64_t sum = 0;
    // A sum can pass the upper bound only with a positive lifetime and the lower one only with a
    // negative, so the sign picks the bound.
    if (__builtin_add_overflow(now, lifetime, &sum)) return lifetime > 0 ? kMax : kMin;
    return sum;
}

}  // namespace velmoran::connectors

namespace velmoran::custom_connectors {

namespace {

constexpr std::string_view kPrepareFailed = "Could not prepare the connection: ";
constexpr std::string_view kBrokeOff = "The server's answer broke off: ";

}  // namespace

http::RedirectPolicy SignInClient::redirects() const {
    http::RedirectPolicy policy;
    // The follower fails past max_hops; the count kept here returns the redirect after the last one
    // allowed as the answer instead.
    policy.max_hops = kSignInRedirects + 1;
    // Copies of the callback share this one count. A new policy starts at 0 again, which is why
    // read_answer asks for one per request.
    auto followed = std::make_shared<int>(0);
    policy.allow = [followed](std::string_view, std::string_view to) {
        if (*followed >= kSignInRedirects) return false;
        auto next = url::parse(to);
        if (!next || !is_web_address(*next)) return false;
        ++*followed;
        return true;
    };
    return policy;
}

http::Request SignInClient::request(std::string method, std::string address) const {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(address);
    request.pins = pins;
    return request;
}

Result<SignInClient> sign_in_client(const SignInOptions& options) {
    http::ClientOptions client;
    client.user_agent = std::string(account::kUserAgent);
    client.connect = options.connect;
    // Leaves `total` to bound a server that goes silent partway through its answer.
    client.read_silence = std::nullopt;
    client.total = options.total;
    client.extra_ca_pem = options.extra_ca_pem;
    auto made = http::Client::create(std::move(client));
    if (!made) return fail(std::string(kPrepareFailed) + made.error().message);
    return SignInClient{std::move(*made), options.pins};
}

// `client` is a reference held across the wait, so it must live until the answer is there.
boost::asio::awaitable<http::Outcome<http::Response>> read_answer(const SignInClient& client,
                                                                  http::Request request) {
    co_return co_await client.client->fetch(std::move(request), client.redirects(), std::nullopt,
                                            kMaxAnswerBytes);
}

std::optional<std::string> body_failure_text(const http::Failure& failure) {
    // Tested before the kind, so an answer over the bound gets its own sentence whatever kind the
    // failure carries.
    if (failure.too_large) return std::string(kAnswerTooLarge);
    if (failure.kind == http::FailureKind::Body || failure.kind == http::FailureKind::Decode)
        return std::string(kBrokeOff) + failure.detail;
    return std::nullopt;
}

// Nothing here merges duplicates, so `leading` must not already hold one of the names added below.
std::string token_form(const url::FormPairs& leading, const connectors::Refresh& refresh) {
    url::FormPairs pairs = leading;
    pairs.emplace_back("client_id", refresh.client_id);
    pairs.emplace_back("resource", refresh.resource);
    if (refresh.client_secret) pairs.emplace_back("client_secret", *refresh.client_secret);
    return url::form_encode(pairs);
}

// `leading`, `refresh` and `options` are taken by value so that they live in the coroutine across
// its wait. `clock` is a reference and must outlive the request, since it is read after the
// answer.
boost::asio::awaitable<Result<connectors::Tokens>> token_request(url::FormPairs leading,
                                                                 connectors::Refresh refresh,
                                                                 const framework::Clock& clock,
                                                                 SignInOptions options) {
    std::string body = token_form(leading, refresh);
    CO_TRY_LET(client, sign_in_client(options));
    http::Request request = client.request("POST", refresh.token_endpoint);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.headers.push_back({"Accept", "application/json"});
    request.body = std::move(body);

    auto answer = co_await read_answer(client, std::move(request));
    if (!answer) {
        if (auto text = body_failure_text(answer.error())) co_return fail(std::move(*text));
        co_return fail(web::network_error_text(kTokenUnreachable, answer.error()));
    }
    const int status = answer->head.status;
    if (!answer->head.success()) {
        // An HTML error page does not read as `Refused`, so the sentence then gives the status,
        // such as HTTP 502. Otherwise it gives the description, or the bare error when there is
        // none.
        auto refused = json::from_text<Refused>(answer->body);
        if (!refused) co_return fail("The server refused the sign-in (HTTP {:03}).", status);
        co_return fail("The server refused the sign-in: {}", refused->error_description.value_or(refused->error));
    }
    auto granted = json::from_text<Granted>(answer->body);
    if (!granted) co_return fail(std::string(kAnswerUnreadable));

    // One reading, taken once the answer is in, serves both lifetimes: at 1700000000 an
    // "expires_in" of 3600 gives 1700003600.
    const std::int64_t now = static_cast<std::int64_t>(connectors::now_secs(clock));
    connectors::Tokens tokens;
    tokens.access = std::move(granted->access_token);
    tokens.refresh = std::move(granted->refresh_token);
    // A lifetime that is absent or does not parse sets no expiry; the sign-in still succeeds.
    if (auto lifetime = connectors::parse_expires_in(granted->expires_in))
        tokens.expires_at = connectors::expiry_after(now, *lifetime);
    if (auto lifetime = connectors::parse_expires_in(granted->refresh_token_expires_in))
        tokens.refresh_expires_at = connectors::expiry_after(now, *lifetime);
    // Moved last, after the form and the endpoint have been taken from it.
    tokens.oauth = std::move(refresh);
    co_return tokens;
}

}  // namespace velmoran::custom_connectors
