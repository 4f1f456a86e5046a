// Child webviews without a window: the headless host refuses them as the callers expect, and nothing of
// WebKit is started for them.
#include "framework/webviews.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <vector>

#include "framework/headless.h"

namespace velmoran::framework {
namespace {

namespace asio = boost::asio;

template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T await(Runtime& runtime, asio::awaitable<T> task) {
    return std::move(*asio::co_spawn(runtime.executor(), held(std::move(task)), asio::use_future).get());
}

HeadlessHost::Options options() {
    HeadlessHost::Options o;
    o.paths.app_id = "com.velmoran.app.test";
    o.paths.home = "/nonexistent";
    return o;
}

TEST(HeadlessWebviews, RefuseEveryViewForWantOfTheMainWindow) {
    HeadlessHost host(options());
    WebviewSpec spec;
    spec.label = "pagecheck-0123abcd";
    spec.url = "http://127.0.0.1:9/";
    spec.data_folder = "/nonexistent/pagecheck";
    auto view = await(host.runtime(), create_webview(host.app().webviews(), spec));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, "The main window is missing");
    EXPECT_FALSE(await(host.runtime(), find_webview(host.app().webviews(), "pagecheck-0123abcd")));
    // A handle that never named a view of this host fails as a closed one.
    Webview stray(&host.app().webviews(), nullptr, "stray");
    auto navigated = await(host.runtime(), navigate(stray, "http://127.0.0.1:9/"));
    ASSERT_FALSE(navigated);
    EXPECT_EQ(navigated.error().message, "The webview was closed.");
}

TEST(HeadlessWebviews, AnAppWithoutAWebviewHostGetsTheHeadlessOne) {
    Runtime runtime;
    App app(runtime, options().paths, Hosts{});
    auto view = await(runtime, create_webview(app.webviews(), WebviewSpec{}));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, "The main window is missing");
}

}  // namespace
}  // namespace velmoran::framework

namespace velmoran::framework {
namespace {

// A held navigation is answered exactly once: the first answer of any copy counts, and one never
// answered refuses when the last copy goes.
TEST(NavigationAnswer, TheFirstAnswerCountsAndOneNeverGivenRefuses) {
    struct Case {
        const char* name;
        std::vector<bool> answers;  // given through two copies in turn, then both dropped
        std::vector<bool> heard;
    };
    for (const Case& c :
         {Case{"allowed", {true}, {true}}, Case{"refused", {false}, {false}},
          Case{"answered twice", {true, false}, {true}}, Case{"never answered", {}, {false}}}) {
        std::vector<bool> heard;
        {
            NavigationAnswer answer([&heard](bool allowed) { heard.push_back(allowed); });
            NavigationAnswer copy = answer;
            for (std::size_t i = 0; i < c.answers.size(); ++i)
                (i % 2 ? copy : answer)(c.answers[i]);
            EXPECT_EQ(heard, c.answers.empty() ? std::vector<bool>{} : c.heard) << c.name;
        }
        EXPECT_EQ(heard, c.heard) << c.name;
    }
}

}  // namespace
}  // namespace velmoran::framework
