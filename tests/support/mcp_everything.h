// mcp_everything.h: the reference MCP server (server-everything, which scripts/install-test-peers
// installs) started as the MCP client's tests and benchmark meet it, over either transport.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "framework/runtime.h"
#include "mcp/mcp.h"
#include "proc/guard.h"

namespace velmoran::testing {

// node from PATH and the server's entry script, when both are there.
struct Everything {
    std::string node;
    std::string script;
};
std::optional<Everything> find_everything();

// A handle on the server over its standard input and output; the client starts the child on first use.
mcp::Server everything_over_stdio(const Everything& everything, framework::Runtime& runtime);

// One server speaking streamable HTTP on 127.0.0.1; its whole process tree ends with this object.
class EverythingHttp {
public:
    // Nothing when the server did not come up after a few ports.
    static std::unique_ptr<EverythingHttp> start(const Everything& everything);
    ~EverythingHttp();
    EverythingHttp(const EverythingHttp&) = delete;
    EverythingHttp& operator=(const EverythingHttp&) = delete;

    // The server's MCP address, "http://127.0.0.1:{port}/mcp".
    const std::string& address() const { return address_; }
    // A new handle, with a session of its own, through the client options the connectors use.
    mcp::Server server() const;

private:
    EverythingHttp(std::string address, std::shared_ptr<proc_guard::Process> process)
        : address_(std::move(address)), process_(std::move(process)) {}
    std::string address_;
    std::shared_ptr<proc_guard::Process> process_;
};

}  // namespace velmoran::testing
