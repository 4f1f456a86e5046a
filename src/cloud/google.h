// google.h: Vertex AI's service-account sign-in. A key file is checked once, when the connection is
// saved, and only its PKCS#8 RSA key and the account's identity are kept; every request then needs an
// OAuth 2.0 access token, got by the JWT-bearer grant (RFC 7523) from an RS256 assertion we sign, and
// kept per connection until 300 seconds before it runs out.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "framework/clock.h"
#include "http/client.h"

namespace velmoran::google {

// Google's token endpoint: where the assertion is sent, and its "aud" claim.
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// An assertion is valid for an hour from its "iat".
inline constexpr std::int64_t kAssertionSeconds = 3600;
// The whole token exchange, answer included.
inline constexpr auto kTokenRequestLimit = std::chrono::seconds(30);
// A token is renewed this long before its expiry, so a request never leaves with one about to lapse.
inline constexpr auto kRenewBefore = std::chrono::seconds(300);
// The lifetime assumed when the answer gives none we can read.
inline constexpr auto kDefaultLifetime = std::chrono::seconds(3600);

// What a checked key file yields.
struct ServiceAccountKey {
    std::string project_id;
    std::string client_email;
    std::string private_key_id;  // may be empty
    std::string private_key;     // PKCS#8 DER bytes of an RSA key
};

// Checks the text of a key file as Google issues it; the error is the sentence for the user.
Result<ServiceAccountKey> check_key_file(std::string_view text);

// The RS256-signed assertion: header {"alg","kid","typ"} and claims {"aud","exp","iat","iss","scope"},
// each compact with sorted members, base64url without padding.
Result<std::string> sign_assertion(std::string_view client_email, std::string_view private_key_id,
                                   std::string_view private_key, std::chrono::system_clock::time_point now);

// "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion={jwt}".
std::string token_form(std::string_view jwt);

// The access tokens of the Vertex connections, by connection id, each with its expiry on the
// monotonic clock. The Cloud state holds one for the whole run. The lock is held only for a lookup or
// an update, never while signing or waiting for the network.
class TokenCache {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // The token when there is one and `now` plus the renewal margin is still before its expiry.
    std::optional<std::string> fresh(std::string_view connection_id, Instant now) const;
    // Adds or replaces the connection's entry.
    void store(const std::string& connection_id, std::string token, Instant expiry);
    // A saved connection takes effect at once: its old token must not be reused.
    void forget(std::string_view connection_id);

private:
    struct Entry {
        std::string token;
        Instant expiry;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// What the exchange needs to know of one Vertex connection.
struct ServiceAccount {
    std::string connection_id;
    std::string client_email;
    std::string private_key_id;
    std::string private_key;  // the stored PKCS#8 DER bytes
};

// How the exchange reaches the endpoint. Tests pin its host to a loopback fake and shorten the limit.
struct TokenExchange {
    std::vector<http::HostPin> pins;
    http::Millis limit = kTokenRequestLimit;
};

// The access token for the account: a fresh cached one, or a new one from the endpoint through
// `client` (stored in `cache` on success). Errors are the user's sentences: the signing texts,
// the network text for "Couldn't reach the provider", or
// "Google refused the service account key (HTTP {status}): {reason}". A set `stop` ends an exchange
// under way at once, as a failure; the caller that set it knows to read nothing into the text.
boost::asio::awaitable<Result<std::string>> access_token(ServiceAccount account, TokenCache& cache,
                                                         http::Client& client, const framework::Clock& clock,
                                                         TokenExchange exchange = {},
                                                         std::optional<StopSignal> stop = std::nullopt);

}  // namespace velmoran::google
