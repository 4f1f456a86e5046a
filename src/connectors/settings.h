// settings.h: the user's choices on one connection: its name, the risky GitHub tools, read-only, and
// the tools turned off. Each is one change of the stored list (storage.h's change_connections) and
// answers the changed record.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connectors/records.h"
#include "connectors/state.h"
#include "store/store.h"

namespace velmoran::connectors {

inline constexpr std::string_view kNotRenamableText = "Only connectors you added can be renamed.";
// A tool name longer than this is no tool's name; it is dropped rather than stored.
inline constexpr std::size_t kMaxToolNameBytes = 200;

// The name rule comes first, so a bad name is the answer even for a connection that is gone.
Result<Connection> rename(store::Db& db, std::string_view id, std::string_view account,
                          std::string_view name);
Result<Connection> allow_risky(store::Db& db, std::string_view id, std::string_view account, bool allow);
// True also turns `allowRisky` off. The GitHub connection on GitHub's own endpoint sends the choice as a
// header fixed when its session opens, so its session is forgotten after the save.
Result<Connection> set_read_only(store::Db& db, Connectors& connectors, std::string_view id,
                                 std::string_view account, bool read_only);
Result<Connection> set_tools_off(store::Db& db, std::string_view id, std::string_view account,
                                 std::vector<std::string> off);

// Empty names and names over kMaxToolNameBytes dropped, the rest in ascending byte order, once each.
std::vector<std::string> clean_tool_names(std::vector<std::string> names);

}  // namespace velmoran::connectors
