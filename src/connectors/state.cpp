#include "connectors/state.h"

namespace velmoran::connectors {

std::string session_key(std::string_view id, std::string_view account) {
    std::string key(id);
    key += ':';
    key += account;
    return key;
}

void set_pending_sign_in(Connectors& connectors, std::optional<framework::TaskHandle> task) {
    if (auto previous = connectors.pending_sign_in.exchange(std::move(task))) previous->abort();
}

void forget_session(Connectors& connectors, std::string_view id, std::string_view account) {
    const std::string key = session_key(id, account);
    std::optional<std::vector<mcp::McpTool>> tools;
    connectors.tool_lists.with([&](auto& lists) {
        if (auto node = lists.extract(key)) tools = std::move(node.mapped());
    });
    std::optional<mcp::Server> client;
    connectors.sessions.with([&](auto& sessions) {
        if (auto node = sessions.extract(key)) client = std::move(node.mapped());
    });
    // Both go here, outside the locks: the last holder of a local program's client ends its program.
}

}  // namespace velmoran::connectors
