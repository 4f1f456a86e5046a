/*
 * Finds a Node MCP server script among the test peers and gives handles on it over either
 * transport. The lookup comes first, because its result holds the interpreter and the script that
 * both kinds of launch need. For stdio the handle gets the command itself; for HTTP a guarded
 * child is started here on a free port, and the object returned keeps that child until its
 * destructor kills the tree.
 */
#include "support/mcp_everything.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "http/free_port.h"
#include "proc/program_checks.h"

namespace velmoran::testing {

std::optional<Everything> find_everything() {
    const std::filesystem::path script =
        std::filesystem::path(VELMORAN_TEST_PEERS) /
        "mcp_servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    auto node = projects::find_program_on_path("node");
    if (!node || !std::filesystem::exists(script)) return std::nullopt;
    return Everything{std::move(*node), script.string()};
}

mcp::Server everything_over_stdio(const Everything& everything, framework::Runtime& runtime) {
    return mcp::Server{mcp_stdio::StdioServer::create(everything.node, {everything.script, "stdio"}, {},
                                                      mcp_stdio::Context{&runtime, std::nullopt, {}})};
}

// The server binds every interface on the port it is given and exits when that port is taken, so a
// port that was free a moment ago may need another try.
std::unique_ptr<EverythingHttp> EverythingHttp::start(const Everything& everything) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto port = local_api::free_port();
        if (!port) continue;
        proc_guard::Command command;
        command.program = everything.node;
        command.args = {everything.script, "streamableHttp"};
        command.env["PORT"] = std::to_string(*port);
        command.stdin_mode = proc_guard::Stdio::Null;
        command.stdout_mode = proc_guard::Stdio::Null;  // a line per request: a full pipe would stall it
        command.stderr_mode = proc_guard::Stdio::Pipe;
        auto child = proc_guard::spawn_guarded(std::move(command));
        if (!child) continue;
        std::string said;
        char buffer[4096];
        ssize_t n;
        // Blocks until the server announces itself or its standard error ends. The text is
        // gathered in `said` because the announcement may be split over two reads.
        while (said.find("listening on port") == std::string::npos &&
               (n = ::read(child->stderr_pipe.get(), buffer, sizeof buffer)) > 0)
            said.append(buffer, static_cast<std::size_t>(n));
        if (said.find("listening on port") == std::string::npos) {
            // The stream ended without the announcement, as it does when the port was taken: reap
            // this child before trying another port.
            child->process->wait();
            continue;
        }
        return std::unique_ptr<EverythingHttp>(new EverythingHttp(
            "http://127.0.0.1:" + std::to_string(*port) + "/mcp", std::move(child->process)));
    }
    return nullptr;
}

EverythingHttp::~EverythingHttp() {
    // start() hands over a process that has announced itself, so `process_` needs no null check.
    proc_guard::kill_process_tree(*process_);
}

mcp::Server EverythingHttp::server() const {
    auto client = http::Client::create(mcp::http_client_options());
    if (!client) throw std::runtime_error("no HTTP client: " + client.error().message);
    return mcp::Server{std::make_shared<mcp::HttpServer>(address_, std::vector<http::Header>{}, *client)};
}

}  // namespace velmoran::testing
