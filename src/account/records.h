// records.h: what the account website answers about an account, and what the core hands the frontend
// about it. Every field is required and every text a string: an answer that leaves one out is not an
// answer we understand, so it is refused whole.
#pragma once
#include <string>
#include <variant>

#include "json/record.h"

namespace velmoran::account {

struct AccountUser {
    std::string id;
    std::string name;
    std::string email;
};

struct AccountPlan {
    std::string id;
    std::string name;
    std::string status;  // the website's own wording, not a closed set
};

struct AccountProfile {
    AccountUser user;
    AccountPlan plan;
};

// The 201 answer of the sign-in code exchange.
struct ExchangeResponse {
    std::string deviceToken;
    AccountProfile profile;
};

// The 403 answer of the exchange: why the website refused the code.
struct Refusal {
    std::string message;
};

struct ProfileResponse {
    AccountProfile profile;
};

// The result of the status check, tagged by "state".
struct SignedIn {
    AccountProfile profile;
};
struct SignedOut {};
struct Unverified {
    std::string error;
};
using AccountState = std::variant<SignedIn, SignedOut, Unverified>;

struct SignOutResult {
    bool remoteRevoked = false;
};

}  // namespace velmoran::account

template <>
struct velmoran::json::Describe<velmoran::account::AccountUser> {
    using T = velmoran::account::AccountUser;
    static constexpr auto record =
        json::record<T>("AccountUser", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("email", &T::email));
};

template <>
struct velmoran::json::Describe<velmoran::account::AccountPlan> {
    using T = velmoran::account::AccountPlan;
    static constexpr auto record =
        json::record<T>("AccountPlan", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("status", &T::status));
};

template <>
struct velmoran::json::Describe<velmoran::account::AccountProfile> {
    using T = velmoran::account::AccountProfile;
    static constexpr auto record =
        json::record<T>("AccountProfile", json::field("user", &T::user), json::field("plan", &T::plan));
};

template <>
struct velmoran::json::Describe<velmoran::account::ExchangeResponse> {
    using T = velmoran::account::ExchangeResponse;
    static constexpr auto record = json::record<T>(
        "ExchangeResponse", json::field("deviceToken", &T::deviceToken), json::field("profile", &T::profile));
};

template <>
struct velmoran::json::Describe<velmoran::account::Refusal> {
    using T = velmoran::account::Refusal;
    static constexpr auto record = json::record<T>("Refusal", json::field("message", &T::message));
};

template <>
struct velmoran::json::Describe<velmoran::account::ProfileResponse> {
    using T = velmoran::account::ProfileResponse;
    static constexpr auto record = json::record<T>("ProfileResponse", json::field("profile", &T::profile));
};

template <>
struct velmoran::json::Describe<velmoran::account::AccountState> {
    using In = velmoran::account::SignedIn;
    using Unverified = velmoran::account::Unverified;
    static constexpr auto enumeration = json::tagged<velmoran::account::AccountState>(
        "AccountState", "state",
        json::struct_variant<In>("signedIn", "SignedIn", json::field("profile", &In::profile)),
        json::unit<velmoran::account::SignedOut>("signedOut"),
        json::struct_variant<Unverified>("unverified", "Unverified",
                                         json::field("error", &Unverified::error)));
};

template <>
struct velmoran::json::Describe<velmoran::account::SignOutResult> {
    using T = velmoran::account::SignOutResult;
    static constexpr auto record =
        json::record<T>("SignOutResult", json::field("remoteRevoked", &T::remoteRevoked));
};
