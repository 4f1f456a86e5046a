// custom_sign_in.h: signing in to a custom connector's OAuth server through the user's browser. The
// command finds the sign-in (discovery), opens the loopback listener, chooses the client (the id the
// user gave, the app's client metadata address, or a registration made anew), and sends the browser to
// the authorize page with PKCE, a fresh state and the server's resource. The completion task waits for
// the browser, redeems the code, lists the tools with the new token and leaves the result in the
// custom-probe slot for the add; nothing is stored here.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connectors/discovery.h"
#include "connectors/github_sign_in.h"
#include "connectors/records.h"
#include "connectors/refresh.h"
#include "json/record.h"
#include "oauth/loopback.h"

namespace velmoran::custom_connectors {

inline constexpr std::string_view kNoSignInText =
    "This server doesn't say how to sign in. Paste an access token instead.";
inline constexpr std::string_view kNeedsClientIdText =
    "This server needs a client ID from its maker. Enter it, or paste an access token instead.";
inline constexpr std::string_view kNotRegisteredText =
    "The server didn't register the app (HTTP {:03}). Enter a client ID from the server's maker, or paste an "
    "access token.";
inline constexpr std::string_view kRegistrationUnreadable = "The server's registration answer is unreadable.";
inline constexpr std::string_view kOtherIssuerText = "The sign-in answer came from a different server";
inline constexpr std::string_view kSignInTimedOutText =
    "Signing in timed out. Start again when you are ready.";
inline constexpr std::string_view kNotSignedInTitle = "Not signed in";
inline constexpr std::string_view kSignedInTitle = "Signed in";
inline constexpr std::string_view kSignedInMessage = "The connector is ready to use in Velmoran.";

// An authorization code is 1 to this many bytes, none of them a control or white-space character.
inline constexpr std::size_t kMaxCodeBytes = 4096;

// The registration answer (unknown keys ignored, a repeated key refused).
struct Registered {
    std::string client_id;
    std::optional<std::string> client_secret;
};

// The registration request's body: five keys, in ascending order.
std::string registration_body(std::string_view redirect_uri);

// The authorization endpoint with its own query kept and the sign-in's pairs appended, form-encoded:
// response_type, client_id, redirect_uri, state, code_challenge, code_challenge_method, resource, and
// scope only when discovery chose one.
std::string authorize_url(const Discovery& found, std::string_view client_id, std::string_view redirect_uri,
                          std::string_view state, std::string_view challenge);

// The callback test: path "/callback", no repeated key, exactly the expected state; then an "iss" other
// than the expected issuer refuses, a well-formed code wins over an error, and an error is explained by
// error_description when there is one.
std::optional<connectors::CallbackOutcome> read_callback_query(
    std::string_view target, std::string_view expected_state,
    const std::optional<std::string>& expected_issuer);

// What a sign-in needs of the app around it. Every member outlives the sign-in's task.
struct CustomSignInHost {
    connectors::TokenContext context;
    // "connector-signed-in" with the probe answer; "connector-connect-error" with the message.
    std::function<void(const connectors::ProbeAnswer& answer)> signed_in;
    std::function<void(const std::string& message)> connect_error;
    // Opens an address in the default browser.
    std::function<Result<void>(const std::string& address)> open_url;
};

// Starts a browser sign-in to the server at `address` and returns once the browser has been asked to
// open the authorize page. A sign-in that is waiting ends only once this one's discovery succeeded.
boost::asio::awaitable<Result<void>> sign_in(std::shared_ptr<CustomSignInHost> host, std::string address,
                                             std::optional<std::string> client_id,
                                             std::optional<std::string> client_secret);

// What the completion task works from.
struct PendingSignIn {
    std::string state;
    std::string verifier;
    std::optional<std::string> issuer;
    connectors::Refresh refresh;
    std::string url;  // the normalised server address
};

// The completion task: the browser's answer, the code redeemed, the tools listed with the new token, the
// result in the custom-probe slot, then the page, the window and the event. Aborted, it stops at its
// next wait and says nothing more.
boost::asio::awaitable<void> finish_sign_in(std::shared_ptr<CustomSignInHost> host, oauth::Loopback loopback,
                                            PendingSignIn pending);

}  // namespace velmoran::custom_connectors

template <>
struct velmoran::json::Describe<velmoran::custom_connectors::Registered> {
    using T = velmoran::custom_connectors::Registered;
    static constexpr auto record =
        json::record<T>("Registered", json::field("client_id", &T::client_id),
                        json::optional("client_secret", &T::client_secret, json::omit_none));
};
