// Tool lists and tool calls through the commands: the consent rules over every kind of connection, the
// token step's one renewal, and Stop before and during a call, against the scripted peer over HTTP and
// over standard input and output, and the fake docker for an Enterprise host.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "connectors/calls.h"
#include "connectors/sessions.h"
#include "connectors/servers.h"

namespace velmoran::connectors_test {
namespace {

using framework::Payload;

// Read-only by the hint: read_it, get_me, merge_pull_request, extra_tool (not among GitHub's 23).
constexpr std::string_view kTools =
    R"([{"name":"read_it","annotations":{"readOnlyHint":true}},{"name":"write_it"},)"
    R"({"name":"get_me","annotations":{"readOnlyHint":true}},{"name":"create_repository"},)"
    R"({"name":"merge_pull_request","annotations":{"readOnlyHint":true}},)"
    R"({"name":"extra_tool","annotations":{"readOnlyHint":true}},{"name":"Read_only","annotations":{"readOnlyHint":false}}])";

std::string call_payload(std::string_view request, std::string_view id, std::string_view account,
                         std::string_view tool) {
    return R"({"requestId":")" + std::string(request) + R"(","id":")" + std::string(id) + R"(","account":")" +
           std::string(account) + R"(","name":")" + std::string(tool) + R"(","arguments":{"x":1}})";
}

// What a call answered: the result's text, or the refusal.
std::string answer_of(const framework::Reply& reply) {
    if (reply.kind != framework::Reply::Kind::Json) return reply.text;
    auto value = json::parse(reply.text);
    if (!value || !value->get("text")) return "unreadable: " + reply.text;
    return value->get("text")->as_string();
}

class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxies();
        http_ = std::make_unique<HttpPeer>(dir_.path(), std::vector<std::string>{"--tools", std::string(kTools)});
        use_fakes(t_, http_->address());
        ::setenv("FAKE_DOCKER_RECORD", record().c_str(), 1);
        ::setenv("FAKE_DOCKER_TOOLS", std::string(kTools).c_str(), 1);
    }
    std::filesystem::path record() const { return dir_.path() / "docker.json"; }
    std::filesystem::path local_log() const { return dir_.path() / "local.log"; }

    std::string local_record(std::string_view flags) const {
        return R"({"id":"c-0123456789","account":"this-computer","connectedAt":1,"name":"Files",)"
               R"("command":"/usr/bin/python3","args":[")" + kMcpPeer + R"(",")" + local_log().string() +
               R"(","--stdio","--tools",)" + json_text(kTools) + "]" + std::string(flags) + "}";
    }
    std::string call(std::string_view id, std::string_view account, std::string_view tool,
                     std::string_view request = "r") {
        return answer_of(t_.call("connector_call", Payload::json_text(call_payload(request, id, account, tool))));
    }

    TestApp t_;
    testing::TempDir dir_;
    std::unique_ptr<HttpPeer> http_;
};

TEST_F(Calls, TheConsentRulesRunInOrderForEveryKind) {
    enum Kind { Remote, Enterprise, Custom, Local };
    struct Case {
        Kind kind;
        std::string flags;  // added to the record
        std::string tool;
        std::string want;
        bool lists;  // whether the server was asked for its tools
    };
    const std::string risky(connectors::kRiskyText);
    const std::string read_only(connectors::kReadOnlyText);
    const std::vector<Case> cases = {
        // GitHub's own lists decide without a listing unless the connection is read-only.
        {Remote, "", "create_repository", R"(called create_repository {"x": 1})", false},
        {Remote, "", "extra_tool", "extra_tool isn't one of the tools this app uses.", false},
        {Remote, "", "merge_pull_request", risky, false},
        {Remote, R"(,"allowRisky":true)", "merge_pull_request", R"(called merge_pull_request {"x": 1})", false},
        {Remote, R"(,"allowRisky":true,"readOnly":true)", "merge_pull_request",
         R"(called merge_pull_request {"x": 1})", true},
        {Remote, R"(,"allowRisky":true,"readOnly":true)", "delete_file", read_only, true},
        {Remote, R"(,"readOnly":true)", "create_repository", read_only, true},
        {Remote, R"(,"readOnly":true)", "get_me", R"(called get_me {"x": 1})", true},
        {Remote, R"(,"readOnly":true)", "list_commits", read_only, true},
        {Remote, R"(,"readOnly":true)", "extra_tool", "extra_tool isn't one of the tools this app uses.", false},
        {Remote, R"(,"offTools":["extra_tool"],"readOnly":true)", "extra_tool",
         "extra_tool is turned off for this connector (Settings → Connectors).", false},
        {Remote, R"(,"offTools":["get_me"])", "get_me",
         "get_me is turned off for this connector (Settings → Connectors).", false},
        {Enterprise, "", "get_me", R"(called get_me {"x": 1})", false},
        {Enterprise, "", "delete_file", risky, false},
        {Enterprise, R"(,"readOnly":true)", "create_repository", read_only, true},
        // Other kinds: the server's list decides, and read-only goes by the hint alone.
        {Custom, "", "write_it", R"(called write_it {"x": 1})", true},
        {Custom, "", "nope", "Docs has no tool named nope.", true},
        {Custom, "", "read_It", "Docs has no tool named read_It.", true},
        {Custom, R"(,"readOnly":true)", "write_it", read_only, true},
        {Custom, R"(,"readOnly":true)", "Read_only", read_only, true},
        {Custom, R"(,"readOnly":true)", "read_it", R"(called read_it {"x": 1})", true},
        {Custom, R"(,"readOnly":true)", "nope", "Docs has no tool named nope.", true},
        {Custom, R"(,"offTools":["nope"])", "nope", "nope is turned off for this connector (Settings → Connectors).",
         false},
        {Local, "", "write_it", R"(called write_it {"x": 1})", true},
        {Local, "", "nope", "Files has no tool named nope.", true},
        {Local, R"(,"readOnly":true)", "write_it", read_only, true},
        {Local, R"(,"offTools":["write_it"])", "write_it",
         "write_it is turned off for this connector (Settings → Connectors).", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(n++) + ": " + c.tool + c.flags);
        std::string id, account, entry;
        switch (c.kind) {
            case Remote:
                id = "github", account = "octo";
                entry = R"({"id":"github","account":"octo","connectedAt":1)" + c.flags + "}";
                save_secret(t_, id, account, R"({"access":"gh-token"})");
                break;
            case Enterprise:
                id = "github", account = "ent";
                entry = R"({"id":"github","account":"ent","connectedAt":1,"host":"ghe.test","byToken":true)" + c.flags + "}";
                save_secret(t_, id, account, R"({"access":"ghe-token"})");
                break;
            case Custom:
                id = "c-0a1b2c3d4e", account = "127.0.0.1";
                entry = R"({"id":"c-0a1b2c3d4e","account":"127.0.0.1","connectedAt":1,"name":"Docs","url":")" +
                         http_->address() + "\"" + c.flags + "}";
                break;
            case Local:
                id = "c-0123456789", account = "this-computer";
                entry = local_record(c.flags);
                break;
        }
        seed(t_, "[" + entry + "]");
        connectors::forget_session(connectors_of(t_), id, account);
        std::filesystem::remove(http_->log_path());
        std::filesystem::remove(local_log());
        std::filesystem::remove(record().string() + ".log");

        EXPECT_EQ(call(id, account, c.tool), c.want);
        std::vector<std::string> seen = c.kind == Local        ? logged(local_log())
                                        : c.kind == Enterprise ? logged(record().string() + ".log")
                                                               : http_->log();
        EXPECT_EQ(count_of(seen, "tools/list"), c.lists ? 1u : 0u);
        const bool called = c.want.starts_with("called ");
        EXPECT_EQ(count_of(seen, "tools/call " + c.tool), called ? 1u : 0u);
    }
}

TEST_F(Calls, ReadOnlyGoesAfterTheToolsetsToTheRemoteEndpoint) {
    seed(t_, R"([{"id":"github","account":"octo","connectedAt":1,"readOnly":true}])");
    save_secret(t_, "github", "octo", R"({"access":"gh-token"})");
    ASSERT_EQ(call("github", "octo", "get_me"), R"(called get_me {"x": 1})");
    std::ifstream in(http_->log_path());
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        auto entry = json::parse(line);
        ASSERT_TRUE(entry);
        std::vector<std::string> names;
        for (const auto& pair : entry->get("headers")->as_array())
            names.push_back(pair.as_array()[0].as_string());
        auto toolsets = std::find(names.begin(), names.end(), "X-MCP-Toolsets");
        ASSERT_NE(toolsets, names.end()) << line;
        ASSERT_NE(toolsets + 1, names.end());
        EXPECT_EQ(*(toolsets + 1), "X-MCP-Readonly") << line;
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

TEST_F(Calls, ToolListsComeFromTheCacheUntilRefreshed) {
    seed(t_, R"([{"id":"c-1","account":"127.0.0.1","connectedAt":1,"name":"Docs","url":")" + http_->address() + "\"}]");
    const std::string ask = R"({"id":"c-1","account":"127.0.0.1","refresh":false})";
    const std::string first = t_.invoke("connector_tools", ask);
    EXPECT_EQ(first.rfind(R"([{"name":"read_it","description":"","inputSchema":{"type":"object"},"readOnly":true})", 0), 0u)
        << first;
    EXPECT_EQ(t_.invoke("connector_tools", ask), first);
    EXPECT_EQ(count_of(http_->log(), "tools/list"), 1u);
    EXPECT_EQ(t_.invoke("connector_tools", R"({"id":"c-1","account":"127.0.0.1","refresh":true})"), first);
    EXPECT_EQ(count_of(http_->log(), "tools/list"), 2u);
    // A failed listing keeps the list cached before it.
    http_.reset();
    EXPECT_EQ(t_.invoke_error("connector_tools", R"({"id":"c-1","account":"127.0.0.1","refresh":true})")
                  .rfind("Couldn't reach the server", 0),
              0u);
    EXPECT_EQ(t_.invoke("connector_tools", ask), first);
}

TEST_F(Calls, ARefusedTokenIsRenewedOnce) {
    struct Case {
        std::string id, account, record, tokens;
        int refusals;
        std::string want;
        std::size_t renewals;
    };
    testing::TempDir folder;
    auto peer = [&](int refusals) {
        return std::make_unique<HttpPeer>(folder.path(), std::vector<std::string>{"--refuse", std::to_string(refusals)});
    };
    for (int refusals : {1, 2}) {
        SCOPED_TRACE(refusals);
        std::filesystem::remove(folder.path() / "http.log");
        auto server = peer(refusals);
        use_fakes(t_, server->address());
        const std::string custom = R"({"id":"c-2","account":"127.0.0.1","connectedAt":1,"name":"Docs","url":")" +
                                   server->address() + "\"}";
        seed(t_, "[" + custom + R"(,{"id":"github","account":"octo","connectedAt":1}])");
        save_secret(t_, "c-2", "127.0.0.1",
                    R"({"access":"old","refresh":"r1","oauth":{"tokenEndpoint":")" + server->token_endpoint() +
                        R"(","clientId":"app","resource":"x"}})");
        connectors::forget_session(connectors_of(t_), "c-2", "127.0.0.1");
        const std::string got = call("c-2", "127.0.0.1", "echo");
        EXPECT_EQ(got, refusals == 1 ? R"(called echo {"x": 1})" : "Docs needs to be connected again (Settings → Connectors).");
        auto seen = server->log();
        EXPECT_EQ(count_of(seen, "token"), 1u);
        EXPECT_EQ(count_of(seen, "tools/call echo"), 2u);

        // GitHub's sign-in without a renewal: the forced step itself sends the user to reconnect.
        if (refusals == 2) {
            testing::TempDir other;
            HttpPeer github(other.path(), {"--refuse", "2"});
            use_fakes(t_, github.address());
            save_secret(t_, "github", "octo", R"({"access":"gh"})");
            EXPECT_EQ(call("github", "octo", "get_me"), "GitHub needs to be connected again (Settings → Connectors).");
            EXPECT_EQ(count_of(github.log(), "tools/call get_me"), 1u);
        }
    }
}

class Stops : public Calls {
protected:
    void SetUp() override {
        clear_proxies();
        http_ = std::make_unique<HttpPeer>(dir_.path(), std::vector<std::string>{"--hold", "--session-id", "S-1"});
        // An expired sign-in with a renewal: a token step would show at the peer as a token request.
        seed(t_, R"([{"id":"c-3","account":"127.0.0.1","connectedAt":1,"name":"Docs","url":")" + http_->address() + "\"}]");
        save_secret(t_, "c-3", "127.0.0.1",
                    R"({"access":"old","expiresAt":1,"refresh":"r1","oauth":{"tokenEndpoint":")" +
                        http_->token_endpoint() + R"(","clientId":"app","resource":"x"}})");
        // The list is cached, so the checks send nothing and take no token step.
        connectors_of(t_).tool_lists.with([](auto& lists) { lists["c-3:127.0.0.1"] = {tool_named("echo")}; });
    }
    std::future<framework::Reply> start(std::string_view request) {
        return t_.start("connector_call", Payload::json_text(call_payload(request, "c-3", "127.0.0.1", "echo")));
    }
    std::size_t calls_seen() const { return count_of(http_->log(), "tools/call echo"); }
    static std::string answer(std::future<framework::Reply>& reply) {
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
        return answer_of(reply.get());
    }
    // The session ids the peer's tools/call requests carried.
    std::vector<std::string> call_sessions() const {
        std::vector<std::string> out;
        std::ifstream in(http_->log_path());
        std::string line;
        while (std::getline(in, line)) {
            auto entry = json::parse(line);
            if (!entry || !entry->get("name")) continue;
            for (const auto& pair : entry->get("headers")->as_array())
                if (pair.as_array()[0].as_string() == "Mcp-Session-Id") out.push_back(pair.as_array()[1].as_string());
        }
        return out;
    }
};

TEST_F(Stops, ACancelBeforeTheCallStopsItBeforeTheTokenStep) {
    t_.invoke("connector_call_cancel", R"({"requestId":"early"})");
    EXPECT_EQ(call("c-3", "127.0.0.1", "echo", "early"), "Stopped.");
    EXPECT_EQ(http_->log(), std::vector<std::string>{});
}

TEST_F(Stops, ACancelDuringTheCallAnswersAtOnceAndTheSessionStays) {
    auto first = start("held");
    ASSERT_TRUE(eventually([&] { return calls_seen() == 1; }));
    t_.invoke("connector_call_cancel", R"({"requestId":"held"})");
    EXPECT_EQ(answer(first), "Stopped.");

    auto second = start("again");
    ASSERT_TRUE(eventually([&] { return calls_seen() == 2; }));
    EXPECT_EQ(call_sessions(), (std::vector<std::string>{"S-1", "S-1"}));
    EXPECT_EQ(count_of(http_->log(), "initialize"), 1u);
    t_.invoke("connector_call_cancel", R"({"requestId":"again"})");
    EXPECT_EQ(answer(second), "Stopped.");
}

TEST_F(Stops, ANewCallWithALiveRequestIdStopsTheFirst) {
    auto first = start("same");
    ASSERT_TRUE(eventually([&] { return calls_seen() == 1; }));
    auto second = start("same");
    EXPECT_EQ(answer(first), "Stopped.");
    ASSERT_TRUE(eventually([&] { return calls_seen() == 2; }));
    t_.invoke("connector_call_cancel", R"({"requestId":"same"})");
    EXPECT_EQ(answer(second), "Stopped.");
}

TEST_F(Calls, AConnectionNotInTheListIsNotCalled) {
    seed(t_, "[]");
    EXPECT_EQ(call("c-9", "nowhere", "echo"), "That connector isn't connected any more.");
    seed(t_, R"([{"id":"c-9","account":"a","connectedAt":1}])");
    EXPECT_EQ(call("c-9", "a", "echo"), "That connector isn't connected any more.");
    // GitHub needs no record to resolve, but a call needs one.
    EXPECT_EQ(call("github", "octo", "get_me"), "That connector isn't connected any more.");
}

TEST(McpTarget, HeadersAreCheckedFirst) {
    struct Case {
        std::string name, value, want;
    };
    const Case cases[] = {
        {"X-Key", "a\tb", "ok"},
        {"X-Key", "a\nb", "Invalid value for header x-key"},
        {"X-Key", std::string("a\x7f"), "Invalid value for header x-key"},
        {"Bad Name", "v", "Invalid header name: Bad Name"},
        {"", "v", "Invalid header name: "},
        {"X-Ok", std::string("caf\xc3\xa9"), "ok"},
    };
    for (const Case& c : cases) {
        auto made = custom_connectors::http_client("https://mcp.example.com/mcp", {{"X-First", "1"}, {c.name, c.value}});
        EXPECT_EQ(made ? "ok" : made.error().message, c.want) << c.name;
        if (made) EXPECT_EQ((*made)->extra_headers.size(), 2u);
    }
    EXPECT_EQ(connectors::mcp_failure_text(mcp::McpError::sign_in_needed()),
              "The app's access was refused. Reconnect it in Settings → Connectors.");
    EXPECT_EQ(connectors::mcp_failure_text(mcp::McpError::message("Nope.")), "Nope.");
}

}  // namespace
}  // namespace velmoran::connectors_test
