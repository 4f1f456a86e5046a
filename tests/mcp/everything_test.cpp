// Against the reference MCP server, over both transports, as the connectors will meet it.
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>

#include "http/free_port.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/mcp.h"
#include "proc/guard.h"
#include "proc/program_checks.h"

namespace velmoran::mcp {
namespace {

namespace asio = boost::asio;

const std::filesystem::path kServer =
    std::filesystem::path(VELMORAN_TEST_PEERS) /
    "mcp_servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

class EverythingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = projects::find_program_on_path("node").value_or("");
        if (!node_.empty() && std::filesystem::exists(kServer)) return;
        // scripts/install-test-peers installs the server; only CI insists on it.
        const char* ci = std::getenv("CI");
        if (ci && std::string_view(ci) == "true") FAIL() << "the reference MCP server is not installed";
        GTEST_SKIP() << "the reference MCP server is not installed (scripts/install-test-peers)";
    }
    void TearDown() override {
        if (http_child_) proc_guard::kill_process_tree(*http_child_);
    }

    Server local() {
        return Server{mcp_stdio::StdioServer::create(node_, {kServer.string(), "stdio"}, {},
                                                     mcp_stdio::Context{&runtime_, std::nullopt, {}})};
    }

    // The server binds every interface on the port it is given and exits when that port is taken.
    Server remote() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto port = local_api::free_port();
            if (!port) continue;
            proc_guard::Command command;
            command.program = node_;
            command.args = {kServer.string(), "streamableHttp"};
            command.env["PORT"] = std::to_string(*port);
            command.stdin_mode = proc_guard::Stdio::Null;
            command.stdout_mode = proc_guard::Stdio::Null;  // a line per request: a full pipe would stall it
            command.stderr_mode = proc_guard::Stdio::Pipe;
            auto child = proc_guard::spawn_guarded(std::move(command));
            if (!child) continue;
            std::string said;
            char buffer[4096];
            ssize_t n;
            while (said.find("listening on port") == std::string::npos &&
                   (n = ::read(child->stderr_pipe.get(), buffer, sizeof buffer)) > 0)
                said.append(buffer, static_cast<std::size_t>(n));
            if (said.find("listening on port") == std::string::npos) {
                child->process->wait();
                continue;
            }
            http_child_ = child->process;
            auto client = http::Client::create(http_client_options());
            EXPECT_TRUE(client);
            return Server{std::make_shared<HttpServer>("http://127.0.0.1:" + std::to_string(*port) + "/mcp",
                                                       std::vector<http::Header>{}, *client)};
        }
        ADD_FAILURE() << "the reference server did not start";
        return local();
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    std::string call(Server& server, std::string_view tool, std::string_view arguments = "{}") {
        auto result = run(call_tool(server, "", std::string(tool), *json::parse(arguments)));
        if (!result) return "error: " + result.error().text;
        return call_result_to_json(*result);
    }

    void check(Server server, bool over_stdio) {
        auto tools = run(connect_and_list_tools(server, ""));
        ASSERT_TRUE(tools) << tools.error().text;
        const McpTool* echo = nullptr;
        for (const auto& tool : *tools)
            if (tool.name == "echo") echo = &tool;
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->title, "Echo Tool");
        EXPECT_EQ(echo->read_only, true);
        EXPECT_EQ(echo->destructive, false);

        EXPECT_EQ(call(server, "echo", R"({"message":"hi"})"), R"({"text":"Echo: hi","isError":false})");
        EXPECT_EQ(
            call(server, "get-tiny-image"),
            R"({"text":"Here's the image you requested:\n\n[image not shown]\n\nThe image above is the MCP logo.",)"
            R"("isError":false})");
        // The embedded resource gives its text, which carries the time it was made.
        const std::string reference = call(server, "get-resource-reference", R"({"resourceId":1})");
        EXPECT_TRUE(
            reference.starts_with(R"({"text":"Returning resource reference for Resource 1:\n\nResource 1: )"
                                  R"(This is a plaintext resource created at )"))
            << reference;
        EXPECT_TRUE(reference.ends_with(R"(\n\nYou can access this resource using the URI: )"
                                        R"(demo://resource/dynamic/text/1","isError":false})"))
            << reference;
        EXPECT_EQ(
            call(server, "get-resource-links", R"({"count":2})"),
            R"({"text":"Here are 2 resource links to resources available in this server:\n\n)"
            R"([link: demo://resource/dynamic/blob/1]\n\n[link: demo://resource/dynamic/text/2]","isError":false})");
        // Written for the frontend: the structured value with its members sorted, the record in its order.
        EXPECT_EQ(call(server, "get-structured-content", R"({"location":"New York"})"),
                  R"({"text":"{\"temperature\":33,\"conditions\":\"Cloudy\",\"humidity\":82}",)"
                  R"("structured":{"conditions":"Cloudy","humidity":82,"temperature":33},"isError":false})");
        if (over_stdio) {
            EXPECT_TRUE(call(server, "toggle-simulated-logging").starts_with(R"({"text":")"));
            EXPECT_EQ(call(server, "echo", R"({"message":"after"})"),
                      R"({"text":"Echo: after","isError":false})");
        }
    }

    std::string node_;
    framework::Runtime runtime_;
    std::shared_ptr<proc_guard::Process> http_child_;
};

TEST_F(EverythingFixture, OverStandardInputAndOutput) {
    check(local(), true);
}

TEST_F(EverythingFixture, OverStreamableHttp) {
    check(remote(), false);
}

}  // namespace
}  // namespace velmoran::mcp
