// The permission gate of the framework's commands and the commands behind it, headless: the headless host
// calls as the main page does, and calls from elsewhere are submitted with their own web view and origin.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "framework/acl.h"
#include "framework/app.h"
#include "framework/headless.h"

namespace velmoran::framework {
namespace {

// The headless host with a command handler that knows one own command; calls enter as from the main page.
class TestApp {
public:
    explicit TestApp(int) : host_(options()) {
        // Returning false says the name is unknown here, which the caller sees as "Command ... not
        // found"; returning true says the call has been answered. Both outcomes are checked below
        // with own_command and no_such_command.
        host_.app().set_command_handler([](App&, Call& call) {
            if (call.name != "own_command") return false;
            call.reply.resolve_json("\"own\"");
            return true;
        });
    }
    App& app() { return host_.app(); }
    // Blocks until the reply arrives. A success is returned as bare JSON and an error gets the
    // "rejected: " prefix, so an unexpected refusal can't be mistaken for the JSON a test expects.
    std::string invoke(std::string_view name, std::string_view payload = "{}") {
        Reply r = host_.call(std::string(name), Payload::json_text(std::string(payload))).get();
        return r.kind == Reply::Kind::Error ? "rejected: " + r.text : r.text;
    }
    // The mirror of invoke: the error text comes back bare and a success is the one that gets a
    // prefix, so a call that wrongly succeeds shows up as "resolved: ..." in the failed
    // comparison.
    std::string invoke_error(std::string_view name, std::string_view payload = "{}") {
        Reply r = host_.call(std::string(name), Payload::json_text(std::string(payload))).get();
        return r.kind == Reply::Kind::Error ? r.text : "resolved: " + r.text;
    }
    // Waits up to 30 seconds for `n` events, then returns what has been captured, without cutting
    // the list to `n`. Comparing the whole vector therefore catches missing and surplus events
    // alike.
    std::vector<CapturedEvent> wait_events(std::size_t n) {
        host_.capture().wait_events(n, std::chrono::seconds(30));
        return host_.capture().events();
    }

private:
    // Static because it runs in the constructor's initializer list, while host_ itself is still
    // being built.
    static HeadlessHost::Options options() {
        HeadlessHost::Options o;
        o.paths.app_id = "com.velmoran.app.test";
        o.paths.home = "/nonexistent";
        return o;
    }
    HeadlessHost host_;
};

// A call from a given web view and origin; the rejection text, or "resolved: " and the JSON.
std::string call_from(App& app, std::string name, std::string webview, std::string origin) {
    // A std::promise can't be copied, so the reply callback holds it through a shared_ptr. That
    // also keeps it alive for as long as the callback exists, whichever side finishes first.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call call;
    call.name = std::move(name);
    call.webview = std::move(webview);
    call.origin = std::move(origin);
    call.reply = ReplyHandle::to([promise](Reply r) { promise->set_value(std::move(r)); });
    app.submit(std::move(call));
    Reply r = future.get();
    return r.kind == Reply::Kind::Error ? r.text : "resolved: " + r.text;
}

TEST(PermissionGate, AdmitsTheGrantAndRefusesTheRestWithTheFullKey) {
    // Pins the size of the grant. Adding or removing an allowed command fails here until the
    // number is changed along with it, so the grant can't grow unnoticed.
    EXPECT_EQ(acl::allowed_commands().size(), 119u);
    TestApp t(0);
    const std::string id = t.app().paths().app_id;
    struct Case {
        std::string_view key;
        std::string expected;
    };
    // The texts tell three outcomes apart. "not allowed by ACL" comes from the gate; "not found"
    // means the gate let the key through but nothing serves it; "invalid args" means a handler was
    // reached and read its arguments. So plugin:menu|items failing over a missing rid still proves
    // that it is granted.
    const Case cases[] = {
        {"plugin:app|version", "resolved: \"0.3.0\""},
        {"plugin:app|name", "resolved: \"Velmoran\""},
        {"plugin:app|identifier", "resolved: \"" + id + "\""},
        {"plugin:window|set_theme", "resolved: null"},
        {"plugin:menu|items",
         "invalid args `rid` for command `items`: command items missing required key rid"},
        // granted, but not built yet in this host
        {"plugin:window|title", "Command plugin:window|title not found"},
        {"plugin:menu|create_default", "Command plugin:menu|create_default not found"},
        {"plugin:dialog|message", "Command plugin:dialog|message not found"},
        {"plugin:updater|download_and_install", "Command plugin:updater|download_and_install not found"},
        {"plugin:notification|request_permission",
         "Command plugin:notification|request_permission not found"},
        {"plugin:opener|reveal_item_in_dir",
         "invalid args `path` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required "
         "key "
         "path"},
        // held by the manifests but not granted to the main window
        {"plugin:dialog|save", "Command plugin:dialog|save not allowed by ACL"},
        {"plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
        {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
        {"plugin:log|log", "Command plugin:log|log not allowed by ACL"},
        {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"},
        {"plugin:window|start_dragging", "Command plugin:window|start_dragging not allowed by ACL"},
        {"plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:deep-link|register", "Command plugin:deep-link|register not allowed by ACL"},
        {"plugin:app|exit", "Command plugin:app|exit not allowed by ACL"},
        {"plugin:webview|create_webview", "Command plugin:webview|create_webview not allowed by ACL"},
        // keys match exactly
        {"plugin:app|Version", "Command plugin:app|Version not allowed by ACL"},
        {"plugin:app|version ", "Command plugin:app|version  not allowed by ACL"},
        {"plugin:nothing|here", "Command plugin:nothing|here not allowed by ACL"},
    };
    for (const auto& c : cases) {
        // The helper is picked by the expected outcome, so a wrong outcome never matches. For
        // plugin:app|version, invoke gives "0.3.0" in quotes and the next line puts "resolved: "
        // before it; had the call been refused, the text would read "resolved: rejected: ..." and
        // differ.
        std::string got = c.expected.starts_with("resolved: ") ? t.invoke(c.key) : t.invoke_error(c.key);
        if (c.expected.starts_with("resolved: ")) got = "resolved: " + got;
        EXPECT_EQ(got, c.expected) << c.key;
    }
}

TEST(PermissionGate, FrameworkCommandsBelongToTheMainPageOnTheAppOrigin) {
    TestApp t(0);
    struct Case {
        std::string_view name, webview, origin, expected;
    };
    // Each refused row changes just one thing from the first: the web view label or the origin.
    // Both are matched exactly, so "Main" is not "main", and a trailing slash makes a different
    // origin.
    const Case cases[] = {
        {"main page", "main", "app://localhost", "resolved: \"0.3.0\""},
        {"another web view", "browser", "app://localhost", "Command plugin:app|version not allowed by ACL"},
        {"remote page in main", "main", "https://example.com",
         "Command plugin:app|version not allowed by ACL"},
        {"no origin", "main", "", "Command plugin:app|version not allowed by ACL"},
        {"label by case", "Main", "app://localhost", "Command plugin:app|version not allowed by ACL"},
        {"origin with a path", "main", "app://localhost/", "Command plugin:app|version not allowed by ACL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_from(t.app(), "plugin:app|version", std::string(c.webview), std::string(c.origin)),
                  c.expected)
            << c.name;
}

TEST(PermissionGate, TheAppsOwnCommandsBelongToTheMainPageOnTheAppOriginToo) {
    TestApp t(0);
    struct Case {
        std::string_view name, command, webview, origin, expected;
    };
    // An unknown name gives "not found" only to the main page on the app origin. The last row
    // sends the same name from elsewhere and gets the ACL text, exactly as an existing command
    // does.
    const Case cases[] = {
        {"main page", "own_command", "main", "app://localhost", "resolved: \"own\""},
        {"main page, unknown command", "no_such_command", "main", "app://localhost",
         "Command no_such_command not found"},
        {"another web view", "own_command", "browser", "app://localhost",
         "Command own_command not allowed by ACL"},
        {"another origin in main", "own_command", "main", "https://example.com",
         "Command own_command not allowed by ACL"},
        {"no origin", "own_command", "main", "", "Command own_command not allowed by ACL"},
        // Refused before the lookup: another page learns nothing of which names exist.
        {"another origin, unknown command", "no_such_command", "main", "https://example.com",
         "Command no_such_command not allowed by ACL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_from(t.app(), std::string(c.command), std::string(c.webview), std::string(c.origin)),
                  c.expected)
            << c.name;
}

TEST(PermissionGate, AddedHandlersServeTheirKeyBehindTheGate) {
    TestApp t(0);
    std::atomic<int> ran = 0;
    // Shared by both keys added below, so `ran` counts the runs for either of them.
    auto handler = [&](App&, Call& call) {
        ++ran;
        call.reply.resolve_json("[\"velmoran://open\"]");
    };
    EXPECT_TRUE(t.app().plugins().add("plugin:deep-link|get_current", handler));
    // A key keeps its first handler: the second add returns false, and the JSON checked below
    // still comes from the first one.
    EXPECT_FALSE(t.app().plugins().add("plugin:deep-link|get_current", [](App&, Call&) {}));
    // Adding a handler doesn't grant its key. The add succeeds, yet calling it is refused below
    // because the grant lacks plugin:deep-link|register.
    EXPECT_TRUE(t.app().plugins().add("plugin:deep-link|register", handler));
    EXPECT_EQ(t.invoke("plugin:deep-link|get_current"), "[\"velmoran://open\"]");
    EXPECT_EQ(t.invoke_error("plugin:deep-link|register"),
              "Command plugin:deep-link|register not allowed by ACL");
    EXPECT_EQ(call_from(t.app(), "plugin:deep-link|get_current", "reader", "app://localhost"),
              "Command plugin:deep-link|get_current not allowed by ACL");
    // Three calls were made and one was admitted. The count shows that the two refused calls never
    // reached the handler, which their error text alone would not prove.
    EXPECT_EQ(ran, 1);
}

TEST(Opener, OpensOnlyAddressesInItsScope) {
    TestApp t(0);
    std::vector<std::string> opened;
    std::mutex m;
    t.app().plugins().set_opener([&](const std::string& url) -> Result<void> {
        std::lock_guard lock(m);
        opened.push_back(url);
        return {};
    });
    struct Case {
        std::string_view url;
        bool admitted;
    };
    const Case cases[] = {
        {"https://velmoran.app/help", true},
        {"http://localhost:8080/", true},
        {"mailto:help@velmoran.app", true},
        {"tel:+4712345678", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"HTTPS://example.com/", false},
        {"https:", false},
        {"velmoran://open", false},
        {" https://x", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        std::string payload = fmt::format(R"({{"url":"{}"}})", c.url);
        if (c.admitted) {
            EXPECT_EQ(t.invoke("plugin:opener|open_url", payload), "null") << c.url;
            expected.emplace_back(c.url);
        } else {
            EXPECT_EQ(t.invoke_error("plugin:opener|open_url", payload),
                      fmt::format("Not allowed to open url {}", c.url))
                << c.url;
        }
    }
    // Only admitted addresses were added to `expected`, in case order. Equality thus shows that
    // each reached the opener once and unchanged, and that no refused one got there.
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(t.invoke_error("plugin:opener|open_url", "{}"),
              "invalid args `url` for command `open_url`: command open_url missing required key url");

    // Setting an opener again replaces the earlier one. The text of its failure becomes the
    // rejection as it stands, with no prefix from the command.
    t.app().plugins().set_opener([](const std::string&) -> Result<void> { return fail("no browser here"); });
    EXPECT_EQ(t.invoke_error("plugin:opener|open_url", R"({"url":"https://x"})"), "no browser here");
}

TEST(Opener, RevealsAnItemThroughTheSharedRevealer) {
    TestApp t(0);
    std::vector<std::filesystem::path> revealed;
    // Records the target before deciding to fail, so the final comparison sees the failed attempt
    // as well.
    t.app().plugins().set_revealer([&](const std::filesystem::path& target) -> Result<void> {
        revealed.push_back(target);
        if (target == "/nowhere") return fail("The file manager couldn't be reached.");
        return {};
    });
    EXPECT_EQ(t.invoke("plugin:opener|reveal_item_in_dir", R"({"path":"/home/me/notes.txt"})"), "null");
    EXPECT_EQ(t.invoke_error("plugin:opener|reveal_item_in_dir", R"({"path":"/nowhere"})"),
              "The file manager couldn't be reached.");
    EXPECT_EQ(t.invoke_error("plugin:opener|reveal_item_in_dir", R"({"path":7})"),
              "invalid args `path` for command `reveal_item_in_dir`: invalid type: expected a string");
    // Two entries for three calls: the numeric path was rejected while the arguments were read,
    // before the revealer was called.
    EXPECT_EQ(revealed, (std::vector<std::filesystem::path>{"/home/me/notes.txt", "/nowhere"}));
}

TEST(EventPlugin, ListensEmitsAndForgets) {
    TestApp t(0);
    auto& listeners = t.app().plugins().listeners();
    // The answer is the listener's id, counted from 1 in a new app. It is separate from `handler`,
    // the number the page supplies: here id 1 goes with handler 7 and id 2 with handler 9.
    EXPECT_EQ(t.invoke("plugin:event|listen",
                       R"({"event":"deep-link://new-url","target":{"kind":"Any"},"handler":7})"),
              "1");
    EXPECT_EQ(t.invoke("plugin:event|listen",
                       R"({"event":"deep-link://new-url","target":{"kind":"Any"},"handler":9})"),
              "2");
    // Fatal on purpose of the next line: indexing [1] would run past the end if the second
    // listener were missing.
    ASSERT_EQ(listeners.of("deep-link://new-url").size(), 2u);
    EXPECT_EQ(listeners.of("deep-link://new-url")[1].handler, 9u);
    // Removal goes by id, not by handler number or position, so what remains must be the listener
    // with id 2, now at index 0.
    EXPECT_EQ(t.invoke("plugin:event|unlisten", R"({"event":"deep-link://new-url","eventId":1})"), "null");
    ASSERT_EQ(listeners.of("deep-link://new-url").size(), 1u);
    EXPECT_EQ(listeners.of("deep-link://new-url")[0].id, 2u);

    // The payload is parsed and written again rather than passed through as text:
    // {"b":1,"a":[true]} is captured below with its keys sorted, "a" before "b". The next call
    // leaves the payload out, which is captured as null.
    EXPECT_EQ(t.invoke("plugin:event|emit", R"({"event":"page/said","payload":{"b":1,"a":[true]}})"), "null");
    EXPECT_EQ(t.invoke("plugin:event|emit", R"({"event":"page/empty"})"), "null");
    EXPECT_EQ(t.invoke("plugin:event|emit_to", R"({"target":"main","event":"to-main","payload":1})"), "null");
    // An event for another web view is still answered with null, but it must not show up among the
    // main page's events.
    EXPECT_EQ(
        t.invoke("plugin:event|emit_to",
                 R"({"target":{"kind":"WebviewWindow","label":"browser"},"event":"to-browser","payload":2})"),
        "null");
    EXPECT_EQ(t.invoke("plugin:event|emit_to", R"({"target":{"kind":"Any"},"event":"to-any","payload":3})"),
              "null");
    // Five emits, four captured events. "to-any" is sent after "to-browser", so by the time it is
    // captured a wrongly delivered "to-browser" would normally be in the list already and break
    // the comparison.
    auto events = t.wait_events(4);
    EXPECT_EQ(events, (std::vector<CapturedEvent>{{"page/said", R"({"a":[true],"b":1})"},
                                                  {"page/empty", "null"},
                                                  {"to-main", "1"},
                                                  {"to-any", "3"}}));

    struct Case {
        std::string_view command, payload, expected;
    };
    // Each row gets one argument wrong, and the message names that argument. An empty event name
    // is refused with the same text as one containing a space, and a handler of -1 fails because
    // the id must fit a u32.
    const Case refusals[] = {
        {"plugin:event|listen", R"({"event":"bad name","handler":1})",
         "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, "
         "`-`, "
         "`/`, `:` and `_`."},
        {"plugin:event|emit", R"({"event":""})",
         "invalid args `event` for command `emit`: Event name must include only alphanumeric characters, "
         "`-`, `/`, "
         "`:` and `_`."},
        {"plugin:event|listen", R"({"event":"x"})",
         "invalid args `handler` for command `listen`: command listen missing required key handler"},
        {"plugin:event|listen", R"({"event":"x","handler":-1})",
         "invalid args `handler` for command `listen`: invalid value: expected u32"},
        {"plugin:event|emit_to", R"({"event":"x"})",
         "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(t.invoke_error(c.command, c.payload), c.expected) << c.payload;
}

TEST(ProcessPlugin, RestartAsksTheHostOnlyWhenItCanRestart) {
    TestApp t(0);
    // With no restart callback set, the command answers "not found" rather than the ACL text: it
    // is granted, but this host can't carry it out.
    EXPECT_EQ(t.invoke_error("plugin:process|restart"), "Command plugin:process|restart not found");
    std::atomic<int> asked = 0;
    // The callback stands in for the restart, so the process lives on and the test can count the
    // request. Once it is set, the same command resolves with null.
    t.app().plugins().set_restart([&] { ++asked; });
    EXPECT_EQ(t.invoke("plugin:process|restart"), "null");
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace velmoran::framework
