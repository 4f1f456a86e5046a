// The page check's steps on the headless app, which has no window: every check that gets as far as the
// view answers "The main window is missing", so what comes before it is seen in order. The view itself
// is tested on the real window (tests/window/host/page_check_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "projects/page_check.h"
#include "projects/support.h"
#include "url/url.h"

namespace velmoran::projects::test {
namespace {

constexpr std::string_view kNoWindow = "The main window is missing";
constexpr std::string_view kNotLocal = "Only addresses on this computer (localhost) are checked.";

// The loopback ports this process listens on: other tests running beside this one have listeners of
// their own, so only sockets among this process's descriptors count.
std::set<std::string> loopback_listeners() {
    std::set<std::string> own;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/tcp");
    std::set<std::string> ports;
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.starts_with("0100007F:") && own.contains(inode)) ports.insert(local.substr(9));
    }
    return ports;
}

class PageCheckCommand : public ProjectTree {
protected:
    std::string check(std::string_view payload) { return app.invoke_error("project_page_check", payload); }

    std::vector<std::string> copies() {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(app.app().paths().data_dir / "test-copies", ec))
            found.push_back(entry.path().filename().string());
        return found;
    }
};

TEST_F(PageCheckCommand, TheAddressFormChecksOnlyAddressesOnThisComputer) {
    struct Case {
        std::string_view payload;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"id":"a-b","address":"not an address"})", "That isn't an address."},
        {R"({"id":"","address":"http://0.0.0.0:8000/"})", kNotLocal},
        {R"({"id":"","address":"http://127.0.0.2/"})", kNotLocal},
        {R"({"id":"","address":"http://192.168.1.5/"})", kNotLocal},
        {R"({"id":"","address":"ftp://localhost/"})", kNotLocal},
        {R"({"id":"","address":"localhost:3000"})", kNotLocal},
        {R"({"id":"","address":"http://localhost:5173","path":"http://["})", "That isn't a path in the app."},
        // An id that is no project's is not looked at, nor are staged changes.
        {R"({"id":"a-b","address":"http://LOCALHOST:5173","staged":[{"kind":"folder","path":"x"}]})",
         kNoWindow},
        {R"({"id":"","address":"https://[0:0:0:0:0:0:0:1]/app/","path":"/login"})", kNoWindow},
        {R"({"id":"","address":"http://127.0.0.1:3000","path":null})", kNoWindow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.payload), c.expected) << c.payload;
    EXPECT_EQ(copies(), std::vector<std::string>{});
}

TEST_F(PageCheckCommand, TheProjectFormRefusesInStepOrder) {
    write_file(project / ".env", "KEY=1");
    put(project / "docs" / "a.html", "<p>a</p>");
    const std::string id = open();
    const fs::path bare = root / "bare";
    fs::create_directories(bare);
    const std::string bare_id = open(bare);
    struct Case {
        std::string payload;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"id":""})", "Unknown project."},
        {R"({"id":"a-b"})", "Unknown project."},
        {R"({"id":"caf\u00e9"})", "Unknown project."},
        {R"({"id":"abc123"})", "This project isn't in the list any more."},
        {"{\"id\":" + json_text(bare_id) + "}", "There is no page index.html in the project."},
        {"{\"id\":" + json_text(id) + ",\"path\":\"/missing.html\"}",
         "There is no page missing.html in the project."},
        {"{\"id\":" + json_text(id) + ",\"path\":\"/.env\"}", "There is no page .env in the project."},
        {"{\"id\":" + json_text(id) +
             ",\"staged\":[{\"kind\":\"write\",\"path\":\"node_modules/x.js\",\"text\":\"\"}]}",
         "node_modules/x.js is inside a dependency folder, which a test copy shares with the project."},
        // The page, served (from a copy with the change when there is one), then the view is refused.
        {"{\"id\":" + json_text(id) + ",\"path\":\"///docs/a.html\"}", std::string(kNoWindow)},
        {"{\"id\":" + json_text(bare_id) + ",\"staged\":[]}", "There is no page index.html in the project."},
        {"{\"id\":" + json_text(bare_id) +
             ",\"staged\":[{\"kind\":\"write\",\"path\":\"index.html\",\"text\":\"<p>staged</p>\"}]}",
         std::string(kNoWindow)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.payload), c.expected) << c.payload;
    // Nothing of a check is left once it has answered, and the staged page went to the copy alone.
    EXPECT_EQ(copies(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(bare / "index.html"));
}

TEST_F(PageCheckCommand, AFailedCheckLeavesNoListenerAndNoCopy) {
    write_file(project / "index.html", "<p>home</p>");
    const std::string id = open();
    const auto before = loopback_listeners();
    // The server was bound and the copy made before the view was refused.
    EXPECT_EQ(check("{\"id\":" + json_text(id) +
                    ",\"staged\":[{\"kind\":\"write\",\"path\":\"index.html\",\"text\":\"x\"}]}"),
              kNoWindow);
    std::vector<std::string> added;
    for (const auto& port : loopback_listeners())
        if (!before.contains(port)) added.push_back(port);
    EXPECT_EQ(added, std::vector<std::string>{});
    EXPECT_EQ(copies(), std::vector<std::string>{});
}

TEST(PageCheckAddress, IsLocalForLoopbackHostsOverHttpAlone) {
    const std::pair<std::string_view, bool> cases[] = {
        {"http://localhost:5173", true},      {"https://LocalHost/x?y#z", true},
        {"http://127.0.0.1/", true},          {"http://[::1]:8080/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},  {"http://0x7f.0.0.1/", true},
        {"http://127.0.0.2/", false},         {"http://0.0.0.0/", false},
        {"http://localhost.example/", false}, {"ws://localhost/", false},
        {"ftp://127.0.0.1/", false},          {"localhost:3000", false},
        {"file:///tmp/index.html", false},    {"http://[::ffff:127.0.0.1]/", false},
    };
    for (const auto& [text, local] : cases) {
        auto address = url::parse(text);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(project_apps::is_local_address(*address), local) << text;
    }
}

TEST(PageCheckErrors, ReadsAJsonStringOfAnArrayOfStrings) {
    using List = std::vector<std::string>;
    const std::pair<std::string_view, List> cases[] = {
        {R"("[\"a\",\"b\"]")", List{"a", "b"}},
        {R"(" [ \"a\" ] ")", List{"a"}},
        {R"(["a"])", List{"a"}},
        {R"("[]")", List{}},
        {R"("[1]")", List{}},
        {R"("[\"a\",null]")", List{}},
        {R"("{}")", List{}},
        {R"("[\"a\"] x")", List{}},
        {"null", List{}},
        {"not json", List{}},
        {R"("just text")", List{}},
    };
    for (const auto& [answer, expected] : cases)
        EXPECT_EQ(project_apps::parse_error_list(answer), expected) << answer;
}

}  // namespace
}  // namespace velmoran::projects::test
