#include "commands/connectors.h"

#include "connectors/settings.h"
#include "connectors/storage.h"

namespace velmoran::commands::connectors {

namespace domain = velmoran::connectors;

Result<json::RawText> connectors_list(store::Db& db) {
    return json::RawText{TRY(domain::load_connections_json(db))};
}

Result<Connection> connector_rename(store::Db& db, std::string id, std::string account, std::string name) {
    return domain::rename(db, id, account, name);
}

Result<Connection> connector_allow_risky(store::Db& db, std::string id, std::string account, bool allow) {
    return domain::allow_risky(db, id, account, allow);
}

Result<Connection> connector_set_read_only(store::Db& db, Connectors& connectors, std::string id,
                                           std::string account, bool read_only) {
    return domain::set_read_only(db, connectors, id, account, read_only);
}

Result<Connection> connector_set_tools_off(store::Db& db, std::string id, std::string account,
                                           std::vector<std::string> off) {
    return domain::set_tools_off(db, id, account, std::move(off));
}

void connector_cancel_connect(Connectors& connectors) {
    domain::set_pending_sign_in(connectors, std::nullopt);
}

}  // namespace velmoran::commands::connectors
