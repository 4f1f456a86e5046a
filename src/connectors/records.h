// records.h: a connector's stored record, the secrets kept for it in the credential store, and what a
// probe answers. Every reader goes through the JSON engine's text path: keys in the order of the text,
// a repeated key refused, positions in the refusal.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "mcp/records.h"

namespace velmoran::connectors {

// One connection the user made: the built-in GitHub connector, a server reached over HTTP or a program
// on this computer. Named by (`id`, `account`); a record with neither `url` nor `command` is GitHub's.
struct Connection {
    std::string id;
    std::string account;
    std::optional<std::string> account_name;
    std::int64_t connected_at = 0;  // whole seconds since the Unix epoch
    bool allow_risky = false;
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_names;  // their values live in the credential store only
    bool read_only = false;
    std::vector<std::string> off_tools;
    bool by_token = false;
    std::optional<std::string> host;
    std::optional<std::string> login;
    bool operator==(const Connection&) const = default;
};

// How a custom connector's OAuth sign-in is renewed.
struct Refresh {
    std::string token_endpoint;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string resource;
    bool operator==(const Refresh&) const = default;
};

// The secrets of one connection, one credential-store entry.
struct Tokens {
    std::string access;  // empty for a program on this computer
    std::optional<std::string> refresh;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> refresh_expires_at;
    std::optional<Refresh> oauth;
    // Environment values of a local program by name; the map keeps them in ascending byte order.
    std::optional<std::map<std::string, std::string>> env;
    bool operator==(const Tokens&) const = default;
};

// What a server needs before it can be added.
enum class Needs { Ready, Token, SignIn, ClientId };

// The answer of a probe, and the payload of a finished custom sign-in.
struct ProbeAnswer {
    std::string url;
    Needs needs = Needs::Ready;
    std::vector<mcp::McpTool> tools;
};

std::string to_json(const Connection& connection);
std::string to_json(const std::vector<Connection>& connections);
std::string to_json(const Tokens& tokens);
std::string to_json(const ProbeAnswer& answer);
std::string_view needs_word(Needs needs);

}  // namespace velmoran::connectors

template <>
struct velmoran::json::Describe<velmoran::connectors::Connection> {
    using T = velmoran::connectors::Connection;
    static constexpr bool is_false(const bool& v) { return !v; }
    static constexpr auto record = json::record<T>(
        "Connection", json::field("id", &T::id), json::field("account", &T::account),
        json::optional("accountName", &T::account_name, json::omit_none),
        json::field("connectedAt", &T::connected_at),
        json::defaulted("allowRisky", &T::allow_risky, json::omit_if(&is_false)),
        json::defaulted("name", &T::name, json::omit_none), json::defaulted("url", &T::url, json::omit_none),
        json::defaulted("command", &T::command, json::omit_none),
        json::defaulted("args", &T::args, json::omit_empty),
        json::defaulted("envNames", &T::env_names, json::omit_empty),
        json::defaulted("readOnly", &T::read_only, json::omit_if(&is_false)),
        json::defaulted("offTools", &T::off_tools, json::omit_empty),
        json::defaulted("byToken", &T::by_token, json::omit_if(&is_false)),
        json::defaulted("host", &T::host, json::omit_none),
        json::defaulted("login", &T::login, json::omit_none));
};

template <>
struct velmoran::json::Describe<velmoran::connectors::Refresh> {
    using T = velmoran::connectors::Refresh;
    static constexpr auto record = json::record<T>(
        "Refresh", json::field("tokenEndpoint", &T::token_endpoint), json::field("clientId", &T::client_id),
        json::defaulted("clientSecret", &T::client_secret, json::omit_none),
        json::field("resource", &T::resource));
};

template <>
struct velmoran::json::Describe<velmoran::connectors::Tokens> {
    using T = velmoran::connectors::Tokens;
    static constexpr auto record = json::record<T>(
        "Tokens", json::field("access", &T::access), json::optional("refresh", &T::refresh, json::omit_none),
        json::optional("expiresAt", &T::expires_at, json::omit_none),
        json::optional("refreshExpiresAt", &T::refresh_expires_at, json::omit_none),
        json::defaulted("oauth", &T::oauth, json::omit_none),
        json::defaulted("env", &T::env, json::omit_none));
};
