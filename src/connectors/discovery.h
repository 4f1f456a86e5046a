// discovery.h: where and how a custom server's users sign in. An unauthenticated "initialize" provokes
// the server's challenge; then its protected-resource metadata, then its authorization server's
// metadata are looked up at the addresses the challenge and the well-known rules give, one request
// after another, at most seven in all. Every address passes the web-address rule before it is
// fetched, every body the answer size guard; nothing is kept or stored.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connectors/token_request.h"
#include "json/record.h"
#include "url/url.h"

namespace velmoran::custom_connectors {

inline constexpr std::string_view kServerUnreachable = "Couldn't reach the server";
inline constexpr std::string_view kOtherResourceText =
    "This server's sign-in details are for another address ({}), so the app won't sign in to it.";
inline constexpr std::string_view kBadAuthorizationServerText =
    "The server names an authorization server that isn't a web address.";
inline constexpr std::string_view kNoPkceText =
    "This server's sign-in doesn't support PKCE, which the app requires. Paste an access token instead.";
inline constexpr std::string_view kNotHttpsText =
    "This server's sign-in addresses aren't HTTPS. Paste an access token instead.";

// A protected resource's metadata document (unknown keys ignored, a repeated key refused).
struct ResourceMetadata {
    std::optional<std::string> resource;
    std::vector<std::string> authorization_servers;
    std::vector<std::string> scopes_supported;
};

// An authorization server's metadata document, OAuth's or OpenID Connect's; its fields in the order
// of its array form and of the missing-field checks. A document is read only from an object.
struct ServerMetadata {
    std::optional<std::string> issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
    bool client_id_metadata_document_supported = false;
    std::optional<std::vector<std::string>> code_challenge_methods_supported;
    std::vector<std::string> scopes_supported;
};

// What a successful discovery found; the caller owns it.
struct Discovery {
    url::Url authorization_endpoint;
    url::Url token_endpoint;
    std::string resource;
    std::optional<std::string> issuer;
    std::optional<url::Url> registration_endpoint;
    std::optional<std::string> scope;
    bool client_id_metadata_documents = false;
};

// The value of the auth-param `name` in a WWW-Authenticate value: found without regard to letter case,
// only at the start or after a space or comma, cut as received; a quoted value ends at the next double
// quote (no escapes). None when absent, unclosed or empty.
std::optional<std::string> auth_param(std::string_view header, std::string_view name);

// "/.well-known/{suffix}" followed by the base's path without its trailing "/"s (with_path) or by
// nothing, on the base's origin, with no query or fragment.
std::optional<url::Url> well_known_url(const url::Url& base, std::string_view suffix, bool with_path);

// True when `resource` is a web address on the server's origin whose path (trailing "/"s aside) is the
// server's path or a prefix of it ending at a "/".
bool resource_matches(std::string_view resource, const url::Url& server);

// Where an authorization server's metadata may be, in the order they are tried; addresses that can't
// be built are left out, none are merged.
std::vector<url::Url> server_metadata_urls(const url::Url& authorization_server);

// Found (a Discovery), nothing found (none), or one sentence.
boost::asio::awaitable<Result<std::optional<Discovery>>> discover_oauth(const SignInClient& client,
                                                                        url::Url server);

}  // namespace velmoran::custom_connectors

template <>
struct velmoran::json::Describe<velmoran::custom_connectors::ResourceMetadata> {
    using T = velmoran::custom_connectors::ResourceMetadata;
    static constexpr auto record =
        json::record<T>("ResourceMetadata", json::optional("resource", &T::resource, json::omit_none),
                        json::defaulted("authorization_servers", &T::authorization_servers, json::omit_empty),
                        json::defaulted("scopes_supported", &T::scopes_supported, json::omit_empty));
};

template <>
struct velmoran::json::Describe<velmoran::custom_connectors::ServerMetadata> {
    using T = velmoran::custom_connectors::ServerMetadata;
    static constexpr auto record = json::record<T>(
        "ServerMetadata", json::optional("issuer", &T::issuer, json::omit_none),
        json::field("authorization_endpoint", &T::authorization_endpoint),
        json::field("token_endpoint", &T::token_endpoint),
        json::optional("registration_endpoint", &T::registration_endpoint, json::omit_none),
        json::defaulted("client_id_metadata_document_supported", &T::client_id_metadata_document_supported),
        json::optional("code_challenge_methods_supported", &T::code_challenge_methods_supported,
                       json::omit_none),
        json::defaulted("scopes_supported", &T::scopes_supported, json::omit_empty));
};
