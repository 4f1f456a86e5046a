// The hidden page reader on the real window, inside the network tests' namespace (tests/netns/run):
// the fixtures are served from 203.0.113.10 and search.example (203.0.113.12), public by our address
// rules, and every connection of the reader passes the gate; a peer on 127.0.0.1 that the pages ask
// for must never hear from it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/agent.h"
#include "browser/reader.h"
#include "commands/page_reader.h"
#include "framework/webviews.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/peer.h"
#include "web/page_step.h"
#include "window_test_host.h"

namespace velmoran::testing {
namespace {

namespace asio = boost::asio;
using commands::browser::PageReaderLock;
using namespace std::chrono_literals;

std::string fixture(std::string_view name) {
    std::ifstream in(std::filesystem::path(VELMORAN_READER_FIXTURES) / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The sites, started once for the whole binary.
struct Sites {
    std::unique_ptr<Peer> loopback;
    std::unique_ptr<Peer> news;    // 203.0.113.10
    std::unique_ptr<Peer> search;  // search.example
};

Sites& sites() {
    static Sites* s = [] {
        // Settling in shorter steps than the app's (their numbers are the virtual-time tests' to check):
        // the fixtures are static once loaded, and every reading settles twice.
        browser::SettleSettings quick;
        quick.first_wait = 100ms;
        quick.pause = 100ms;
        window_app().manage(std::make_shared<browser::SettleSettings>(quick));
        auto* made = new Sites();
        made->loopback = Peer::start(R"({"default":{"status":200,"body":"loopback"}})");
        const std::string port = std::to_string(made->loopback->port());
        std::string routes;
        for (std::string_view page :
             {"static.html", "lazy.html", "endless.html", "short.html", "unattended.html", "liar.html",
              "lines.html", "serp.html", "blocked.html", "empty.html"})
            add_route(routes, "/" + std::string(page), "text/html; charset=utf-8",
                      replace_all(fixture(page), "{LOOPBACK}", port));
        add_route(routes, "/redirect", "text/plain", "", 302, "http://10.0.0.5/");
        add_route(routes, "/file.bin", "application/octet-stream", "not for the disk");
        add_route(routes, "/pixel.png", "image/gif", "GIF89a");
        const std::string script = R"({"routes":[)" + routes + R"(],"default":{"status":204}})";
        PeerOptions news;
        news.bind = "203.0.113.10";
        news.port = 80;
        made->news = Peer::start(script, news);
        PeerOptions search;
        search.bind = "203.0.113.12";
        search.port = 80;
        made->search = Peer::start(script, search);
        return made;
    }();
    return *s;
}

std::vector<std::string> targets(const Peer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.requests())
        out.push_back(r.target);
    return out;
}

int count_prefix(const std::vector<std::string>& list, std::string_view prefix) {
    int n = 0;
    for (const auto& s : list)
        n += s.starts_with(prefix);
    return n;
}

PageReaderLock& reader_lock() {
    return *window_app().state<PageReaderLock>();
}

Result<json::Value> rendered(std::string url, std::uint32_t max_chars = 0) {
    return await(commands::browser::rendered_page(window_app(), reader_lock(), std::move(url), max_chars));
}

Result<json::Value> results(std::string url) {
    return await(commands::browser::search_engine_page(window_app(), reader_lock(), std::move(url)));
}

std::string outcome(const Result<json::Value>& r) {
    return r ? json::to_text(*r) : "!" + r.error().message;
}

std::string member(const Result<json::Value>& r, std::string_view key) {
    if (!r || !r->is_object()) return "";
    const json::Value* v = r->as_object().find(key);
    if (!v) return "";
    return v->is_string() ? v->as_string() : json::to_text(*v);
}

std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

framework::Webview reader() {
    auto view = await(framework::find_webview(window_app().webviews(), std::string(browser::kReaderLabel)));
    if (!view) throw std::runtime_error("there is no reader");
    return *view;
}

std::string reader_address() {
    auto url = await(framework::current_url(reader()));
    return url ? *url : "!" + url.error().message;
}

// Windows a person would see: shown toplevels other than the main one and the off-screen ones.
int windows_in_sight() {
    int n = 0;
    on_main_sync([&n] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            auto* w = GTK_WIDGET(l->data);
            if (gtk_widget_get_visible(w) && !GTK_IS_OFFSCREEN_WINDOW(w)) ++n;
        }
        g_list_free(all);
    });
    return n;
}

TEST(Reader, ReadsAScriptBuiltPageAndAllItsTrafficPassesTheGate) {
    Sites& s = sites();
    const int windows = windows_in_sight();
    auto read = rendered("http://203.0.113.10/static.html");
    ASSERT_TRUE(read) << outcome(read);
    EXPECT_EQ(member(read, "url"), "http://203.0.113.10/static.html");
    EXPECT_EQ(member(read, "title"), "Harbour news");
    EXPECT_EQ(
        member(read, "text"),
        "The harbour opens again\n"
        "After two years of repairs the old harbour opened again on Saturday, and the first ferry came in "
        "at noon with three hundred passengers on board.\n"
        "The mayor thanked the divers who rebuilt the pier stone by stone.\n"
        "Ferries every hour\n"
        "Parking on the east quay\n"
        "Monday closed\n"
        "Tuesday open\n"
        "[1] video (paused, volume 100%)\n");
    EXPECT_EQ(member(read, "above"), "false");
    EXPECT_EQ(member(read, "below"), "false");
    // The page's own picture came; what it asked of 127.0.0.1 and localhost went to the gate, which
    // refused it: the loopback peer heard nothing.
    EXPECT_GE(count_prefix(targets(*s.news), "/pixel.png"), 1);
    EXPECT_TRUE(s.loopback->requests().empty());
    EXPECT_EQ(reader_address(), "about:blank");
    EXPECT_EQ(windows_in_sight(), windows);
}

TEST(Reader, CutsTheTextInWholeLinesAtItsLimit) {
    struct Case {
        std::uint32_t max_chars;
        std::size_t limit;
    };
    // Lines of 41 characters and a line feed: 11 fit in 500 characters, 71 in 3000, 23 in 1000.
    const Case cases[] = {{100, 500}, {0, 3000}, {1000, 1000}};
    sites();
    for (const auto& c : cases) {
        auto read = rendered("http://203.0.113.10/lines.html", c.max_chars);
        ASSERT_TRUE(read) << outcome(read);
        EXPECT_EQ(member(read, "below"), "true") << c.max_chars;
        const std::string text = member(read, "text");
        std::string want;
        for (int i = 1; want.size() + 42 <= c.limit; ++i)
            want += fmt::format("Line {:03} of a page longer than its limit.\n", i);
        EXPECT_EQ(text, want) << c.max_chars;
    }
    // A page of one paragraph longer than the limit still gives its start, not nothing.
    auto one = rendered("http://203.0.113.10/short.html?n=3500", 0);
    ASSERT_TRUE(one) << outcome(one);
    EXPECT_EQ(member(one, "text"), std::string(2999, 'a') + "\n");
    EXPECT_EQ(member(one, "below"), "true");
}

TEST(Reader, ScrollsLazyAndEndlessPagesWhileItIsOffScreen) {
    sites();
    auto lazy = rendered("http://203.0.113.10/lazy.html");
    ASSERT_TRUE(lazy) << outcome(lazy);
    EXPECT_NE(member(lazy, "text").find("LAZY CONTENT LOADED"), std::string::npos) << member(lazy, "text");
    auto endless = rendered("http://203.0.113.10/endless.html");
    ASSERT_TRUE(endless) << outcome(endless);
    EXPECT_NE(member(endless, "text").find("item 1"), std::string::npos);
    // It scrolled, and stopped scrolling (within its 30 scrolls or 6 s) although the page never ended.
    EXPECT_GE(count_prefix(targets(*sites().news), "/endless-more"), 3);
}

TEST(Reader, ReadsAPageBelow200CharactersTwice) {
    struct Case {
        int paragraph;
        std::size_t text_chars;
        int readings;
    };
    // The text is the paragraph, the player's line "[1] video (paused, volume 100%)" and two line feeds.
    const Case cases[] = {{166, 199, 2}, {167, 200, 1}};
    sites();
    for (const auto& c : cases) {
        const std::string n = std::to_string(c.paragraph);
        auto read = rendered("http://203.0.113.10/short.html?n=" + n);
        ASSERT_TRUE(read) << outcome(read);
        EXPECT_EQ(chars(member(read, "text")), c.text_chars) << n;
        // The page counted them where the next page of its site can look.
        auto opened = await(commands::browser::open_reader(window_app(), "http://203.0.113.10/lazy.html"));
        ASSERT_TRUE(opened) << opened.error().message;
        auto counted = await(browser::run_step(*opened, "localStorage.getItem('readings-" + n + "')"));
        EXPECT_EQ(counted ? *counted : counted.error().message, "\"" + std::to_string(c.readings) + "\"")
            << n;
    }
}

TEST(Reader, ARedirectToAPrivateAddressIsRefusedAndTheReaderLeavesIt) {
    sites();
    auto read = rendered("http://203.0.113.10/redirect");
    EXPECT_EQ(outcome(read), "!Blocked: 10.0.0.5 points to this computer or a private network");
    EXPECT_EQ(reader_address(), "about:blank");
    auto loopback = rendered("http://127.0.0.1:" + std::to_string(sites().loopback->port()) + "/");
    EXPECT_EQ(outcome(loopback), "!Blocked: 127.0.0.1 points to this computer or a private network");
    EXPECT_TRUE(sites().loopback->requests().empty());
}

TEST(Reader, APageThatAsksForAPersonIsReadAndNoWindowAppears) {
    sites();
    const int windows = windows_in_sight();
    auto opened = await(commands::browser::open_reader(window_app(), "http://203.0.113.10/unattended.html"));
    ASSERT_TRUE(opened) << opened.error().message;
    // Scripts the core runs carry a user gesture: a file input and a download link can open here.
    auto clicked = await(browser::run_step(
        *opened,
        "document.getElementById('file').click(); document.getElementById('download').click();"
        "Notification.requestPermission().then(p => document.getElementById('out').textContent += 'notify=' "
        "+ p);"
        "window.print(); 'done'"));
    EXPECT_EQ(clicked ? *clicked : clicked.error().message, "\"done\"");
    const std::string answered = "after-alert confirm=false prompt=null rtc=undefined after-print popup=none";
    // The permission's answer comes back to the page a moment later.
    Result<json::Value> seen = fail("not read");
    for (int i = 0; i < 200; ++i) {
        seen = await(browser::agent_call(*opened, "text", json::Object()));
        if (member(seen, "text").find("notify=") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(member(seen, "text").find(answered + " notify=denied"), std::string::npos)
        << member(seen, "text");
    auto read = rendered("http://203.0.113.10/unattended.html");
    ASSERT_TRUE(read) << outcome(read);
    EXPECT_NE(member(read, "text").find(answered), std::string::npos) << member(read, "text");
    EXPECT_EQ(windows_in_sight(), windows);
    // A new window is refused and loads nothing.
    EXPECT_EQ(count_prefix(targets(*sites().news), "/static.html?popup"), 0);
    // Leaving the page was allowed (its beforeunload handler asked to stay), and nothing was saved.
    EXPECT_EQ(reader_address(), "about:blank");
    for (const char* folder : {"Downloads", "."}) {
        const auto path = std::filesystem::path(std::getenv("HOME")) / folder / "file.bin";
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

TEST(Reader, APageCanNotFalsifyItsFingerprint) {
    sites();
    auto opened = await(commands::browser::open_reader(window_app(), "http://203.0.113.10/liar.html"));
    ASSERT_TRUE(opened) << opened.error().message;
    auto sig = await(browser::agent_call(*opened, "sig", json::Object()));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(member(sig, "url"), "http://203.0.113.10/liar.html");
    EXPECT_EQ(member(sig, "ready"), "complete");
    EXPECT_GT(std::stoi(member(sig, "n")), 4);
    EXPECT_GT(std::stoi(member(sig, "t")), 40);
    auto unknown = await(browser::agent_call(*opened, "dance", json::Object()));
    EXPECT_EQ(outcome(unknown), R"({"error":"Unknown page operation \"dance\""})");
}

TEST(Reader, ReadsASearchEnginesResults) {
    sites();
    auto found = results("http://search.example/serp.html?q=harbour");
    ASSERT_TRUE(found) << outcome(found);
    const std::string long_title = [] {
        std::string t;
        for (int i = 0; i < 30; ++i)
            t += i ? " Harbour" : "Harbour";
        return t.substr(0, 140);
    }();
    const std::string want =
        R"({"blocked":false,"results":[)"
        R"({"published":"2024-03-05","snippet":"Mar 5, 2024 — Ferries leave every hour from the east quay, with the first at six in the morning.","title":"Ferry times for the old harbour","url":"https://ferries.example/times"},)"
        R"({"published":"2023-11-02","snippet":"2023-11-02 · The old harbour opened again on Saturday after two years of repairs.","title":"Harbour opens again after two years","url":"https://news.example/harbour"},)"
        R"({"published":"2022-01-05","snippet":"Read about 5 January 2022, when the harbour closed for its repairs.","title":"Bing style result for the harbour","url":"https://bingresult.example/page"},)"
        R"({"snippet":"A page whose title runs on for far too long to show.","title":")" +
        long_title +
        R"(","url":"https://long.example/"},)"
        R"({"snippet":"Calm and sunny all week along the coast, says the weather service.","title":"Weather on the coast this week","url":"https://coast.example/weather"},)"
        R"({"snippet":"","title":"Weather on the coast, again","url":"https://coast2.example/weather"}]})";
    EXPECT_EQ(outcome(found), want);
    // The reader stays on the results.
    EXPECT_EQ(reader_address(), "http://search.example/serp.html?q=harbour");
    EXPECT_EQ(outcome(results("http://search.example/blocked.html?q=harbour")),
              R"({"blocked":true,"results":[]})");
    EXPECT_EQ(outcome(results("http://search.example/empty.html?q=harbour")),
              R"({"blocked":false,"results":[]})");
}

// Runs a reading on the app's runtime without waiting for it.
std::future<std::optional<Result<json::Value>>> start_reading(std::string url) {
    return asio::co_spawn(
        window_app().runtime().executor(),
        detail::held(commands::browser::rendered_page(window_app(), reader_lock(), std::move(url), 0)),
        asio::use_future);
}

TEST(Reader, AStopEndsTheReadingThatHoldsTheLockAndTheOneThatWaits) {
    Sites& s = sites();
    const int before = count_prefix(targets(*s.news), "/endless-more");
    auto first = start_reading("http://203.0.113.10/endless.html?stop");
    // The first holds the lock once its page is asked for.
    for (int i = 0; i < 400 && count_prefix(targets(*s.news), "/endless.html?stop") == 0; ++i)
        std::this_thread::sleep_for(50ms);
    auto second = start_reading("http://203.0.113.10/static.html?waiting");
    // The first is scrolling once its page adds to itself; the second has long been waiting by then.
    for (int i = 0; i < 400 && count_prefix(targets(*s.news), "/endless-more") == before; ++i)
        std::this_thread::sleep_for(50ms);
    commands::browser::rendered_page_stop();
    EXPECT_EQ(outcome(*first.get()), "!stopped");
    EXPECT_EQ(outcome(*second.get()), "!stopped");
    EXPECT_EQ(count_prefix(targets(*s.news), "/static.html?waiting"), 0);
    EXPECT_EQ(reader_address(), "about:blank");
    // Later readings are not affected.
    EXPECT_TRUE(rendered("http://203.0.113.10/static.html"));
}

}  // namespace
}  // namespace velmoran::testing
