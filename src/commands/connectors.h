// connectors.h: the connector commands: the list, the user's choices on one connection, and stopping a
// browser sign-in.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "connectors/records.h"
#include "connectors/state.h"
#include "json/raw_text.h"
#include "store/store.h"

namespace velmoran::commands::connectors {

using velmoran::connectors::Connection;
using velmoran::connectors::Connectors;

// The stored records, as the stored list reads (an unreadable element is left out).
Result<json::RawText> connectors_list(store::Db& db);
Result<Connection> connector_rename(store::Db& db, std::string id, std::string account, std::string name);
Result<Connection> connector_allow_risky(store::Db& db, std::string id, std::string account, bool allow);
Result<Connection> connector_set_read_only(store::Db& db, Connectors& connectors, std::string id,
                                           std::string account, bool read_only);
Result<Connection> connector_set_tools_off(store::Db& db, std::string id, std::string account,
                                           std::vector<std::string> off);
// Aborts the browser sign-in that is waiting, if any.
void connector_cancel_connect(Connectors& connectors);

inline constexpr std::array kConnectorCommands{
    sync_command<"connectors_list", &connectors_list, "db">(),
    sync_command<"connector_rename", &connector_rename, "db", "id", "account", "name">(),
    sync_command<"connector_allow_risky", &connector_allow_risky, "db", "id", "account", "allow">(),
    sync_command<"connector_set_read_only", &connector_set_read_only, "db", "connectors", "id", "account",
                 "readOnly">(),
    sync_command<"connector_set_tools_off", &connector_set_tools_off, "db", "id", "account", "off">(),
    sync_command<"connector_cancel_connect", &connector_cancel_connect, "connectors">(),
};

}  // namespace velmoran::commands::connectors
