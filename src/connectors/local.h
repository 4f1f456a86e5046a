// local.h: connectors that are programs on this computer (account "this-computer"). A probe checks the
// launch, starts the program once and lists its tools, and keeps it running in the probe slot; the add
// that follows saves the connector and takes that running program over as its session. The values of
// the program's environment are secrets: they go to the credential store, the record keeps the names.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connectors/records.h"
#include "connectors/refresh.h"
#include "connectors/sessions.h"
#include "store/store.h"

namespace velmoran::local_connectors {

inline constexpr std::string_view kThisComputer = "this-computer";
inline constexpr std::string_view kProbeAgainText = "Check the server again first.";

// The launch to start: empty values of `env` take the saved values of the connector `replace` names,
// the command is trimmed, and the launch passes projects::check_launch_command.
Result<connectors::Launch> check_this_computer(std::string_view service, std::string_view command,
                                               std::vector<std::string> args,
                                               std::map<std::string, std::string> env,
                                               const std::optional<std::string>& replace);

// Starts the program, lists its tools and keeps it in the probe slot (the one there before is let go).
boost::asio::awaitable<Result<connectors::ProbeAnswer>> probe_local(connectors::TokenContext context,
                                                                   std::string command,
                                                                   std::vector<std::string> args,
                                                                   std::map<std::string, std::string> env,
                                                                   std::optional<std::string> replace);

// Saves the connector of exactly the probed launch and files the probed program as its session.
Result<connectors::Connection> add_local(const connectors::TokenContext& context, store::Db& db,
                                         std::string_view name, std::string_view command,
                                         std::vector<std::string> args, std::map<std::string, std::string> env,
                                         const std::optional<std::string>& replace);

// Lets the probed program go.
void cancel_local(connectors::Connectors& connectors);

}  // namespace velmoran::local_connectors
