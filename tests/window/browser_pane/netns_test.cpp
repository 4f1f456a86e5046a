// The assistant's pane commands inside the network tests' namespace (tests/netns/run): pages served
// from 203.0.113.10, public by our address rules, where news.example is that address, mixed.example
// that one and a private one, and loopback.example is 127.0.0.1, where the fixtures' server listens.
// After the assistant opened an address, nothing it or its pages do may take the pane to this computer.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/agent.h"
#include "browser/pane.h"
#include "commands/browser_actions.h"
#include "json/writer.h"
#include "pane_support.h"
#include "support/peer.h"
#include "web/fetch.h"

namespace velmoran::testing {
namespace {

namespace asio = boost::asio;
using framework::Webview;
using namespace std::chrono_literals;

// The app's resolver, asked through a gate that can keep one name waiting; it tells which names it
// was asked and which it answered.
class GatedResolver final : public web::Resolver {
public:
    explicit GatedResolver(std::shared_ptr<web::Resolver> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::optional<std::vector<web::IpAddress>>> resolve(std::string host,
                                                                        std::uint16_t port) override {
        asked.push(host);
        asio::steady_timer wait(co_await asio::this_coro::executor);
        while (waiting(host)) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        auto found = co_await inner_->resolve(host, port);
        answered.push(host);
        co_return found;
    }

    void hold(std::string name) {
        std::lock_guard lock(mutex_);
        held_ = std::move(name);
    }
    void release() { hold(""); }

    Lines asked;
    Lines answered;

private:
    bool waiting(const std::string& host) {
        std::lock_guard lock(mutex_);
        return !held_.empty() && host == held_;
    }

    std::shared_ptr<web::Resolver> inner_;
    std::mutex mutex_;
    std::string held_;
};

struct Sites {
    std::unique_ptr<Peer> news;  // 203.0.113.10
    std::shared_ptr<GatedResolver> resolver;
};

// The fixture at `path` on the fixtures' server, named loopback.example instead of 127.0.0.1.
std::string by_name(std::string_view path) {
    std::string url = fixture_url(path);
    url.replace(url.find("127.0.0.1"), 9, "loopback.example");
    return url;
}

Sites& sites() {
    static Sites* s = [] {
        browser::SettleSettings quick;
        quick.first_wait = 100ms;
        quick.pause = 100ms;
        quick.poll_limit = 1s;
        window_app().manage(std::make_shared<browser::SettleSettings>(quick));
        auto* made = new Sites();
        auto* fetch = window_app().state<web::WebFetch>();
        if (!fetch) throw std::runtime_error("the app has no web fetch");
        made->resolver = std::make_shared<GatedResolver>(fetch->resolver);
        fetch->resolver = made->resolver;
        std::string routes;
        for (std::string_view page : {"start", "next"})
            add_route(
                routes, "/" + std::string(page) + ".html", "text/html; charset=utf-8",
                "<!doctype html><title>" + std::string(page) +
                    "</title><p>A public page the assistant opened, with enough words to be read once.</p>");
        add_route(routes, "/to-literal", "text/plain", "", 302, fixture_url("/agent/short.html?literal"));
        add_route(routes, "/to-name", "text/plain", "", 302, by_name("/agent/short.html?name"));
        add_route(routes, "/to-mixed", "text/plain", "", 302, "http://mixed.example/next.html?mixed");
        add_route(routes, "/to-news", "text/plain", "", 302, "http://news.example/next.html?redirected");
        const std::string script = R"({"routes":[)" + routes + R"(],"default":{"status":204}})";
        PeerOptions news;
        news.bind = "203.0.113.10";
        news.port = 80;
        made->news = Peer::start(script, news);
        return made;
    }();
    return *s;
}

std::string text(const Result<json::Value>& answer) {
    if (!answer) return "failed: " + answer.error().message;
    std::string out;
    json::write(out, *answer);
    return out;
}

std::string address_of(const Webview& pane) {
    auto url = await(framework::current_url(pane));
    return url ? *url : "failed: " + url.error().message;
}

Result<json::Value> navigate(std::string url, bool by_ai) {
    return await(commands::browser::browser_navigate(window_app(), std::move(url), by_ai));
}

// Opens `url` as the user would and waits for the pane to show it.
void user_opens(const Webview& pane, const std::string& url) {
    auto opened = navigate(url, false);
    ASSERT_TRUE(opened) << text(opened);
    ASSERT_EQ(address_of(pane), url);
}

// Waits a bounded time for `lines` to grow past `count` lines.
bool grows(const Lines& lines, std::size_t count) {
    for (int i = 0; i < 2000 && lines.all().size() <= count; ++i)
        std::this_thread::sleep_for(5ms);
    return lines.all().size() > count;
}

bool news_served(std::string_view target) {
    for (const auto& r : sites().news->requests())
        if (r.target == target) return true;
    return false;
}

bool fixture_served(std::string_view target) {
    return fixture_requests().find("GET " + std::string(target) + " ") != std::string::npos;
}

}  // namespace

TEST(PaneInNamespace, TheAssistantsAddressIsCheckedAndTheUsersOpens) {
    sites();
    auto pane = show_pane();
    user_opens(pane, fixture_url("/agent/long.html"));
    struct Case {
        std::string address;
        std::string refusal;
    };
    for (const Case& c : {Case{"http://mixed.example/start.html",
                               "Blocked: mixed.example points to this computer or a private network"},
                          Case{fixture_url("/agent/short.html?ai"),
                               "Blocked: 127.0.0.1 points to this computer or a private network"},
                          Case{by_name("/agent/short.html?ai-name"),
                               "Blocked: loopback.example points to this computer or a private network"}}) {
        EXPECT_EQ(text(navigate(c.address, true)), "failed: " + c.refusal) << c.address;
        EXPECT_EQ(address_of(pane), fixture_url("/agent/long.html")) << c.address;
    }
    EXPECT_FALSE(fixture_served("/agent/short.html?ai"));
    EXPECT_FALSE(fixture_served("/agent/short.html?ai-name"));
    // The assistant's public page opens; the user's loopback one does too.
    user_opens(pane, fixture_url("/agent/short.html?user"));
    auto opened = navigate("http://news.example/start.html", true);
    EXPECT_EQ(address_of(pane), "http://news.example/start.html") << text(opened);
    user_opens(pane, fixture_url("/agent/short.html?user-again"));
}

TEST(PaneInNamespace, AnAssistantsPageThatRedirectsToThisComputerStaysWhereItWas) {
    auto pane = show_pane();
    struct Case {
        std::string_view path;
        std::string_view never;  // what the fixtures' server or the public one must not have served
    };
    for (const Case& c :
         {Case{"/to-literal", "/agent/short.html?literal"}, Case{"/to-name", "/agent/short.html?name"},
          Case{"/to-mixed", "/next.html?mixed"}}) {
        user_opens(pane, fixture_url("/agent/long.html"));
        (void)navigate("http://203.0.113.10" + std::string(c.path), true);
        EXPECT_EQ(address_of(pane), fixture_url("/agent/long.html")) << c.path;
        EXPECT_FALSE(fixture_served(c.never) || news_served(c.never)) << c.path;
    }
    // A redirect to a public name is followed.
    auto followed = navigate("http://203.0.113.10/to-news", true);
    EXPECT_EQ(address_of(pane), "http://news.example/next.html?redirected") << text(followed);
}

TEST(PaneInNamespace, AHeldPanesLaterNavigationsWaitForTheNameToResolve) {
    Sites& s = sites();
    auto pane = show_pane();
    user_opens(pane, fixture_url("/agent/long.html"));
    auto opened = navigate("http://203.0.113.10/start.html", true);
    ASSERT_EQ(address_of(pane), "http://203.0.113.10/start.html") << text(opened);
    ASSERT_TRUE(browser::pane_held_for_assistant());

    // The page sends the pane to a name of this computer: the name is looked up, and the pane stays.
    const std::size_t looked = s.resolver->answered.all().size();
    ASSERT_EQ(step(pane, "location.href = '" + by_name("/agent/short.html?script") + "'; 1"), "1");
    ASSERT_TRUE(grows(s.resolver->answered, looked));
    (void)await(commands::browser::browser_read(window_app(), 0));
    EXPECT_EQ(address_of(pane), "http://203.0.113.10/start.html");
    EXPECT_FALSE(fixture_served("/agent/short.html?script"));
    EXPECT_EQ(s.resolver->answered.all().back(), "loopback.example");

    // To a public name it goes, once the name has resolved.
    const std::size_t events = page_events().all().size();
    s.resolver->hold("news.example");
    const std::size_t before = s.resolver->asked.all().size();
    ASSERT_EQ(step(pane, "location.href = 'http://news.example/next.html?script'; 1"), "1");
    ASSERT_TRUE(grows(s.resolver->asked, before));
    EXPECT_FALSE(news_served("/next.html?script"));
    s.resolver->release();
    EXPECT_TRUE(event_after(events, load_end("http://news.example/next.html?script")));

    // The user opens an address while a check still waits: the user's page opens, and the waiting
    // navigation never goes on, whatever the check finds.
    s.resolver->hold("news.example");
    const std::size_t asked = s.resolver->asked.all().size();
    ASSERT_EQ(step(pane, "location.href = 'http://news.example/next.html?late'; 1"), "1");
    ASSERT_TRUE(grows(s.resolver->asked, asked));
    user_opens(pane, fixture_url("/agent/short.html?while-held"));
    EXPECT_FALSE(browser::pane_held_for_assistant());
    const std::size_t answered = s.resolver->answered.all().size();
    s.resolver->release();
    ASSERT_TRUE(grows(s.resolver->answered, answered));
    (void)await(commands::browser::browser_read(window_app(), 0));
    EXPECT_EQ(address_of(pane), fixture_url("/agent/short.html?while-held"));
    EXPECT_FALSE(news_served("/next.html?late"));
}

TEST(PaneInNamespace, ReadingAPageOf2000ElementsGivesTheNumbersTheClicksHit) {
    auto pane = show_pane();
    user_opens(pane, fixture_url("/agent/many.html"));
    auto reading = await(commands::browser::browser_read(window_app(), 0));
    ASSERT_TRUE(reading) << text(reading);
    const std::string first = text(reading);
    EXPECT_NE(first.find(R"([1] link \"Details 1\")"), std::string::npos) << first;
    EXPECT_NE(first.find(R"([2] button \"Order 1\")"), std::string::npos) << first;
    auto click = await(commands::browser::browser_click(window_app(), 2));
    EXPECT_NE(text(click).find(R"([2] button \"Order 1\")"), std::string::npos) << text(click);
    EXPECT_EQ(step(pane, "clicks.join('|')"), R"("Order 1 trusted")");

    // Further down, the numbers start again from the view; the first one there is what a click hits.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(await(commands::browser::browser_scroll(window_app(), "down")));
    auto lower = await(commands::browser::browser_read(window_app(), 0));
    ASSERT_TRUE(lower) << text(lower);
    const std::string top = step(pane, "document.querySelector('[data-vm=\"2\"]').textContent");
    ASSERT_NE(top, "null");
    auto second = await(commands::browser::browser_click(window_app(), 2));
    ASSERT_TRUE(second) << text(second);
    EXPECT_EQ(step(pane, "clicks[1]"), "\"" + top.substr(1, top.size() - 2) + " trusted\"") << text(lower);
    EXPECT_EQ(step(pane, "document.querySelectorAll('a, button, input').length"), "2000");
}

// Last: the pane is closed with a navigation still waiting for its check.
TEST(PaneInNamespace, APaneClosedWhileACheckWaitsDropsTheNavigation) {
    Sites& s = sites();
    auto pane = show_pane();
    (void)navigate("http://203.0.113.10/start.html", true);
    ASSERT_EQ(address_of(pane), "http://203.0.113.10/start.html");
    s.resolver->hold("news.example");
    const std::size_t asked = s.resolver->asked.all().size();
    ASSERT_EQ(step(pane, "location.href = 'http://news.example/next.html?closed'; 1"), "1");
    ASSERT_TRUE(grows(s.resolver->asked, asked));
    ASSERT_TRUE(await(framework::close_webview(pane)));
    const std::size_t answered = s.resolver->answered.all().size();
    s.resolver->release();
    ASSERT_TRUE(grows(s.resolver->answered, answered));
    EXPECT_EQ(text(await(commands::browser::browser_read(window_app(), 0))),
              "failed: The browser is not open");
    EXPECT_FALSE(news_served("/next.html?closed"));
}

}  // namespace velmoran::testing
