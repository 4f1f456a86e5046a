// Against the reference MCP server, over both transports, as the connectors will meet it.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <memory>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/mcp.h"
#include "support/mcp_everything.h"

namespace velmoran::mcp {
namespace {

namespace asio = boost::asio;

// Runs one shared set of checks over both transports. SetUp finds the installed server first, and
// every test depends on the result it stores.
class EverythingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto found = testing::find_everything()) {
            everything_ = std::move(*found);
            return;
        }
        // scripts/install-test-peers installs the server; only CI insists on it.
        const char* ci = std::getenv("CI");
        // The null check comes first because a string_view cannot be made from a null pointer.
        // Both FAIL and GTEST_SKIP leave SetUp at once and keep the test body from running with an
        // empty `everything_`.
        if (ci && std::string_view(ci) == "true") FAIL() << "the reference MCP server is not installed";
        GTEST_SKIP() << "the reference MCP server is not installed (scripts/install-test-peers)";
    }

    Server local() { return testing::everything_over_stdio(everything_, runtime_); }

    // The running server is kept in `http_` for the rest of the test. If it does not start, the
    // failure is recorded and the standard input and output server stands in, only because a
    // Server has to be returned.
    Server remote() {
        http_ = testing::EverythingHttp::start(everything_);
        if (http_) return http_->server();
        ADD_FAILURE() << "the reference server did not start";
        return local();
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    // Turns an error into text as well, so a failed call shows its reason in the comparison. The
    // arguments must be valid JSON, since the parse result is used unchecked.
    std::string call(Server& server, std::string_view tool, std::string_view arguments = "{}") {
        auto result = run(call_tool(server, "", std::string(tool), *json::parse(arguments)));
        if (!result) return "error: " + result.error().text;
        return call_result_to_json(*result);
    }

    void check(Server server, bool over_stdio) {
        auto tools = run(connect_and_list_tools(server, ""));
        ASSERT_TRUE(tools) << tools.error().text;
        // Points into `tools`, which stays alive and unchanged until the end of this function.
        const McpTool* echo = nullptr;
        for (const auto& tool : *tools)
            if (tool.name == "echo") echo = &tool;
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->title, "Echo Tool");
        EXPECT_EQ(echo->read_only, true);
        EXPECT_EQ(echo->destructive, false);

        EXPECT_EQ(call(server, "echo", R"({"message":"hi"})"), R"({"text":"Echo: hi","isError":false})");
        // Parts of an answer are joined with a blank line, and an image leaves only a placeholder
        // in the text.
        EXPECT_EQ(
            call(server, "get-tiny-image"),
            R"({"text":"Here's the image you requested:\n\n[image not shown]\n\nThe image above is the MCP logo.",)"
            R"("isError":false})");
        // The embedded resource gives its text, which carries the time it was made.
        const std::string reference = call(server, "get-resource-reference", R"({"resourceId":1})");
        // Only the start and the end are compared, which leaves out the changing time between
        // them.
        EXPECT_TRUE(
            reference.starts_with(R"({"text":"Returning resource reference for Resource 1:\n\nResource 1: )"
                                  R"(This is a plaintext resource created at )"))
            << reference;
        EXPECT_TRUE(reference.ends_with(R"(\n\nYou can access this resource using the URI: )"
                                        R"(demo://resource/dynamic/text/1","isError":false})"))
            << reference;
        // Links become placeholders that name their address, whether they point to a blob or to a
        // text.
        EXPECT_EQ(
            call(server, "get-resource-links", R"({"count":2})"),
            R"({"text":"Here are 2 resource links to resources available in this server:\n\n)"
            R"([link: demo://resource/dynamic/blob/1]\n\n[link: demo://resource/dynamic/text/2]","isError":false})");
        // Written for the frontend: the structured value with its members sorted, the record in its order.
        EXPECT_EQ(call(server, "get-structured-content", R"({"location":"New York"})"),
                  R"({"text":"{\"temperature\":33,\"conditions\":\"Cloudy\",\"humidity\":82}",)"
                  R"("structured":{"conditions":"Cloudy","humidity":82,"temperature":33},"isError":false})");
        // After the toggle, a call must still find its own answer on the one output stream that
        // carries everything the server sends.
        if (over_stdio) {
            EXPECT_TRUE(call(server, "toggle-simulated-logging").starts_with(R"({"text":")"));
            EXPECT_EQ(call(server, "echo", R"({"message":"after"})"),
                      R"({"text":"Echo: after","isError":false})");
        }
    }

    testing::Everything everything_;
    framework::Runtime runtime_;
    // Declared last and so destroyed first, while the runtime still exists.
    std::unique_ptr<testing::EverythingHttp> http_;
};

TEST_F(EverythingFixture, OverStandardInputAndOutput) {
    check(local(), true);
}

TEST_F(EverythingFixture, OverStreamableHttp) {
    check(remote(), false);
}

}  // namespace
}  // namespace velmoran::mcp
