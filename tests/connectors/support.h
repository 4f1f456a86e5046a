// support.h: what the connector tests share: the test app's main store with a seeded connector list,
// and the stored text read back as it is.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <stdexcept>
#include <string>
#include <string_view>

#include "connectors/state.h"
#include "mcp/mcp.h"
#include "store/store.h"
#include "support/test_app.h"

namespace velmoran::connectors_test {

using testing::TestApp;

// A shell command's exit status and standard output.
struct Outcome {
    int status;
    std::string output;
};

// The tests speak to local peers only; a proxy from the developer's shell must not get between.
inline void clear_proxies() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "HTTP_PROXY"})
        unsetenv(name);
}

inline Outcome run(const std::string& command) {
    Outcome result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline store::Db& db_of(TestApp& t) {
    return *t.app().state<store::Db>();
}

inline connectors::Connectors& connectors_of(TestApp& t) {
    return *t.app().state<connectors::Connectors>();
}

inline mcp::McpTool tool_named(std::string name) {
    mcp::McpTool tool;
    tool.name = std::move(name);
    return tool;
}

// A client for the caches that never connects (it has no HTTP client).
inline mcp::Server http_client_for(std::string address) {
    return mcp::Server{
        std::make_shared<mcp::HttpServer>(std::move(address), std::vector<http::Header>{}, nullptr)};
}

inline void seed(TestApp& t, std::string_view text) {
    if (auto saved = store::save_connectors_setting(db_of(t), text); !saved)
        throw std::runtime_error(saved.error().message);
}

// The text of "connectors.connections", or "<none>".
inline std::string stored(TestApp& t) {
    auto text = store::load_connectors_setting(db_of(t));
    if (!text) throw std::runtime_error(text.error().message);
    return text->value_or("<none>");
}

// One record of each kind: GitHub (with a display name), a custom server, a local program.
inline constexpr std::string_view kGitHub =
    R"({"id":"github","account":"octo","accountName":"Octo Cat","connectedAt":1700000000})";
inline constexpr std::string_view kCustom =
    R"({"id":"c-0a1b2c3d4e","account":"mcp.example.com:8443","connectedAt":1700000100,"name":"Docs","url":"https://mcp.example.com:8443/mcp"})";
inline constexpr std::string_view kLocal =
    R"({"id":"c-0123456789","account":"this-computer","connectedAt":1700000200,"name":"Files","command":"npx",)"
    R"("args":["-y","@modelcontextprotocol/server-filesystem","/tmp"],"envNames":["API_KEY"]})";

inline std::string list_of(std::initializer_list<std::string_view> records) {
    std::string out = "[";
    for (std::string_view r : records) {
        if (out.size() > 1) out += ',';
        out += r;
    }
    return out + "]";
}

}  // namespace velmoran::connectors_test
