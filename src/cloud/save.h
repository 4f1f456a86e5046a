// save.h: adding or changing a cloud connection. What the user typed is checked, the key is
// proved by listing the connection's models with it, and only then are the key and the connection
// kept.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/connections.h"
#include "cloud/models.h"
#include "json/record.h"
#include "store/store.h"

namespace velmoran::cloud {

// The largest keys: the four built-in providers' keys are short; the others may be long tokens
// (Bedrock API keys, keys of self-hosted gateways).
inline constexpr std::size_t kMaxBuiltinKeyBytes = 400;
inline constexpr std::size_t kMaxOtherKeyBytes = 2000;
inline constexpr std::size_t kMaxNameCharacters = 60;
inline constexpr std::size_t kMaxStoredModels = 50;

struct SaveResult {
    ConnectionWithKey connection;
    std::vector<CloudModel> models;
    bool operator==(const SaveResult&) const = default;
};

// At least 8 bytes, at most `largest`, no white space and no control character; otherwise "That
// doesn't look like an API key.".
Result<void> check_key_shape(std::string_view key, std::size_t largest);

// The settings of the kind, normalised, with every member the kind does not use left empty; or the
// sentence that says what to fix.
Result<Settings> check_settings(Kind kind, const Settings& settings);

// Whether a key saved for `stored` may be sent where `edited` points.
bool same_address(const Connection& stored, const Connection& edited);

// Checks, proves the key with a listing, then stores the key (only a newly entered one) and the
// connection, and saves the list. `secret` is the API key, or for vertex the key file's text.
boost::asio::awaitable<Result<SaveResult>> save_connection(Cloud& cloud, store::Db& db, Connection connection,
                                                           std::optional<std::string> secret);

}  // namespace velmoran::cloud

template <>
struct velmoran::json::Describe<velmoran::cloud::SaveResult> {
    using T = velmoran::cloud::SaveResult;
    static constexpr auto record = json::record<T>("SaveResult", json::field("connection", &T::connection),
                                                   json::field("models", &T::models));
};
