// token_request.h: the sign-in traffic of custom connectors: the client it leaves through, the bound on
// every answer it reads, and the one POST to an authorization server's token endpoint that yields new
// `Tokens`. Nothing here keeps state or stores anything: saving the tokens is the caller's business.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connectors/records.h"
#include "framework/clock.h"
#include "http/client.h"
#include "json/value.h"
#include "url/form.h"

namespace velmoran::connectors {

// The lifetime in seconds that a token answer's "expires_in" gives: a JSON integer within the signed
// 64-bit range, or a text of an optional sign and decimal digits whose value is within it; anything
// else (null, flags, fractions, exponents, -0, larger integers, other texts, lists, objects) gives none.
std::optional<std::int64_t> parse_expires_in(const std::optional<json::Value>& value);

// `now` plus `lifetime`, held at the bounds of the signed 64-bit range instead of overflowing.
std::int64_t expiry_after(std::int64_t now, std::int64_t lifetime);

}  // namespace velmoran::connectors

namespace velmoran::custom_connectors {

inline constexpr int kSignInRedirects = 4;
inline constexpr std::size_t kMaxAnswerBytes = 65536;

inline constexpr std::string_view kTokenUnreachable = "Couldn't reach the server's sign-in";
inline constexpr std::string_view kAnswerTooLarge = "The server's answer is too large.";
inline constexpr std::string_view kAnswerUnreadable = "The server's sign-in answer is unreadable.";

// How the sign-in client is made. The limits are the product's; tests shorten them and add their CA
// and host pins.
struct SignInOptions {
    http::Millis connect = std::chrono::seconds(10);
    http::Millis total = std::chrono::seconds(20);
    std::string extra_ca_pem;
    std::vector<http::HostPin> pins;
};

// The connector HTTP client for sign-in traffic: "Velmoran/0.3.0", the system's proxies, no limit on
// silence, at most kSignInRedirects redirects, each to an address is_web_address accepts.
struct SignInClient {
    std::shared_ptr<http::Client> client;
    std::vector<http::HostPin> pins;

    // The redirect rule for one request; a redirect it does not follow (the fifth, or one to an
    // address the rule refuses) comes back as the answer itself.
    http::RedirectPolicy redirects() const;
    // `method` to `address`, with the pins.
    http::Request request(std::string method, std::string address) const;
};

// "Could not prepare the connection: {e}" when the client can't be built.
Result<SignInClient> sign_in_client(const SignInOptions& options = {});

// Sends `request` and reads the whole answer, its body within kMaxAnswerBytes (the transfer ends at the
// piece that would go over). A failure before the answer's head is the client's, for the caller to word;
// one after it has a sentence from body_failure_text.
boost::asio::awaitable<http::Outcome<http::Response>> read_answer(const SignInClient& client,
                                                                  http::Request request);

// The sentence of a body that could not be read: kAnswerTooLarge, or "The server's answer broke off:
// {e}". None for a failure before the head (no answer).
std::optional<std::string> body_failure_text(const http::Failure& failure);

// A token request: the form of `leading`, then "client_id", "resource" and, when the client has one,
// "client_secret", POSTed to the token endpoint of `refresh` through a sign-in client of its own. The
// new `Tokens` carry `refresh` as their renewal settings, or one sentence.
boost::asio::awaitable<Result<connectors::Tokens>> token_request(url::FormPairs leading,
                                                                 connectors::Refresh refresh,
                                                                 const framework::Clock& clock,
                                                                 SignInOptions options = {});

// The form body of a token request.
std::string token_form(const url::FormPairs& leading, const connectors::Refresh& refresh);

}  // namespace velmoran::custom_connectors
