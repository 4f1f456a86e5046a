// answers.h: what outside servers answer to token and profile requests, as records read strictly on the
// JSON engine's text path (one value, a repeated key refused, positions in the refusal). Their refusal
// texts never reach the user: every caller words a sentence of its own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace velmoran::custom_connectors {

// A token endpoint's success answer. The lifetimes are read later by connectors::parse_expires_in, so
// any JSON value is taken here; null or a missing key leaves them absent.
struct Granted {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<json::Value> expires_in;
    std::optional<json::Value> refresh_token_expires_in;
};

// A token endpoint's refusal.
struct Refused {
    std::string error;
    std::optional<std::string> error_description;
};

}  // namespace velmoran::custom_connectors

namespace velmoran::connectors {

// The account website's answer to a code exchange or a renewal.
struct Swapped {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::int64_t> refresh_token_expires_in;
};

// The account website's refusal of a token request.
struct Refused {
    std::string error;
};

// GitHub's signed-in user.
struct User {
    std::string login;
    std::optional<std::string> name;
};

}  // namespace velmoran::connectors

template <>
struct velmoran::json::Describe<velmoran::custom_connectors::Granted> {
    using T = velmoran::custom_connectors::Granted;
    static constexpr auto record = json::record<T>(
        "Granted", json::field("access_token", &T::access_token),
        json::optional("refresh_token", &T::refresh_token, json::omit_none),
        json::optional("expires_in", &T::expires_in, json::omit_none),
        json::optional("refresh_token_expires_in", &T::refresh_token_expires_in, json::omit_none));
};

template <>
struct velmoran::json::Describe<velmoran::custom_connectors::Refused> {
    using T = velmoran::custom_connectors::Refused;
    static constexpr auto record =
        json::record<T>("Refused", json::field("error", &T::error),
                        json::optional("error_description", &T::error_description, json::omit_none));
};

template <>
struct velmoran::json::Describe<velmoran::connectors::Swapped> {
    using T = velmoran::connectors::Swapped;
    static constexpr auto record = json::record<T>(
        "Swapped", json::field("accessToken", &T::access_token),
        json::optional("refreshToken", &T::refresh_token, json::omit_none),
        json::optional("expiresIn", &T::expires_in, json::omit_none),
        json::optional("refreshTokenExpiresIn", &T::refresh_token_expires_in, json::omit_none));
};

template <>
struct velmoran::json::Describe<velmoran::connectors::Refused> {
    using T = velmoran::connectors::Refused;
    static constexpr auto record = json::record<T>("Refused", json::field("error", &T::error));
};

template <>
struct velmoran::json::Describe<velmoran::connectors::User> {
    using T = velmoran::connectors::User;
    static constexpr auto record = json::record<T>(
        "User", json::field("login", &T::login), json::optional("name", &T::name, json::omit_none));
};
