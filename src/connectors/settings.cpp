/*
 * Applies one user choice to a connection's stored record and returns the record as changed. Each
 * setter hands `update` a closure, which runs on the first matching record inside
 * change_connections; a missing record or a refusal from the closure becomes the answer. Only
 * `set_read_only` also touches the sessions in memory.
 */
#include "connectors/settings.h"

#include <algorithm>

#include "connectors/custom.h"
#include "connectors/github.h"
#include "connectors/storage.h"

namespace velmoran::connectors {

namespace {

// Changes the first record of the connection with `change` and answers it as saved.
template <class F>
Result<Connection> update(store::Db& db, std::string_view id, std::string_view account, F&& change) {
    Connection answer;
    TRY(change_connections(db, [&](std::vector<Connection>& list) -> Result<void> {
        Connection* record = find_connection(list, id, account);
        if (!record) return fail(std::string(kNotConnectedText));
        TRY(change(*record));
        answer = *record;
        return {};
    }));
    return answer;
}

}  // namespace

Result<Connection> rename(store::Db& db, std::string_view id, std::string_view account,
                          std::string_view name) {
    std::string checked = TRY(custom_connectors::check_name(name));
    return update(db, id, account, [&](Connection& record) -> Result<void> {
        if (!record.url && !record.command) return fail(std::string(kNotRenamableText));
        record.name = std::move(checked);
        return {};
    });
}

Result<Connection> allow_risky(store::Db& db, std::string_view id, std::string_view account, bool allow) {
    return update(db, id, account, [&](Connection& record) -> Result<void> {
        record.allow_risky = allow;
        return {};
    });
}

Result<Connection> set_read_only(store::Db& db, Connectors& connectors, std::string_view id,
                                 std::string_view account, bool read_only) {
    Connection saved = TRY(update(db, id, account, [&](Connection& record) -> Result<void> {
        record.read_only = read_only;
        // One way only: turning read-only off again leaves the risky tools off.
        if (read_only) record.allow_risky = false;
        return {};
    }));
    // Reached only after a successful save, so a failed one keeps the open session. With a host
    // set, the docker launch does not depend on this choice and its session stays.
    if (saved.id == kGitHubId && !saved.host) forget_session(connectors, saved.id, saved.account);
    return saved;
}

Result<Connection> set_tools_off(store::Db& db, std::string_view id, std::string_view account,
                                 std::vector<std::string> off) {
    std::vector<std::string> cleaned = clean_tool_names(std::move(off));
    // The stored list is replaced, not merged, so an empty `off` clears it.
    return update(db, id, account, [&](Connection& record) -> Result<void> {
        record.off_tools = cleaned;
        return {};
    });
}

std::vector<std::string> clean_tool_names(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) { return n.empty() || n.size() > kMaxToolNameBytes; });
    std::sort(names.begin(), names.end());
    // std::unique drops only neighbouring repeats, so the sort must come first: {"b", "", "a",
    // "b"} becomes {"a", "b", "b"}, then {"a", "b"}.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace velmoran::connectors
