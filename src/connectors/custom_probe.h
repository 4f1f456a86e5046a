// custom_probe.h: adding a custom connector, probe first, add second. The probe tries the address (with
// a pasted token or none) and says what the server needs; only a probe that listed the tools (or a
// finished sign-in) leaves a result in the custom-probe slot, and the add saves exactly that result,
// for exactly that address. A probe writes nothing; an add without a matching probe writes nothing.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connectors/records.h"
#include "connectors/refresh.h"
#include "store/store.h"

namespace velmoran::custom_connectors {

inline constexpr std::string_view kTokenRefusedText =
    "The server refused this token. Check it and try again.";
inline constexpr std::string_view kProbeFirstText = "Check the address again first.";
inline constexpr std::string_view kSameAddressText =
    "Reconnecting signs in to the same address. For another address, add a new connector.";

// A pasted token without white space around it and without any "Bearer " in front; none when nothing
// is left.
std::optional<std::string> clean_token(std::string_view token);

// What the server needs, and for "ready" its tools, kept in the slot for the add.
boost::asio::awaitable<Result<connectors::ProbeAnswer>> probe_custom(connectors::TokenContext context,
                                                                     std::string address,
                                                                     std::optional<std::string> token);

// Saves the connector the slot holds for exactly `address` (a new one, or the one `replace` names at
// the same address): its tokens to the credential store (or its old entry deleted), then the record;
// only then the slot is emptied and the probed tools become the connection's cached list.
Result<connectors::Connection> add_custom(const connectors::TokenContext& context, store::Db& db,
                                          std::string_view name, const std::string& address,
                                          const std::optional<std::string>& replace);

}  // namespace velmoran::custom_connectors
