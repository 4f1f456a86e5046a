/*
 * Checks which launch arguments become the current deep link, both at first start through
 * setup_deep_links and later through on_second_instance. Each test drives a TestApp and compares
 * exact JSON from the get_current command, and the first also reads the emitted event.
 */
#include "lib/deep_link.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/test_app.h"

namespace velmoran::lib {
namespace {

TEST(DeepLinks, OnlyOneAddressOfOurSchemeBecomesTheCurrentLink) {
    testing::TestApp t;
    setup_deep_links(t.app(), std::vector<std::string>{"velmoran", "velmoran://start"});
    EXPECT_EQ(t.invoke("plugin:deep-link|get_current"), R"(["velmoran://start"])");

    std::mutex mutex;
    std::vector<std::string> focused;
    set_focus_main_window([&](std::string token) {
        std::lock_guard lock(mutex);
        focused.push_back(token);
    });
    struct Case {
        std::vector<std::string> args;
    };
    const Case ignored[] = {
        {{"velmoran"}},
        {{"velmoran", "velmoran://open", "--x"}},
        {{"velmoran", "https://example.com/"}},
        {{"velmoran", "not an address"}},
    };
    // An ignored launch still reaches the focus callback with its token, so these four leave four
    // "tok" entries.
    for (const auto& c : ignored)
        on_second_instance(t.app(), {c.args, "/", "tok"});
    // The scheme matches whatever its case and comes out in lower case; an empty token is passed
    // on as it is.
    on_second_instance(t.app(), {{"velmoran", "VELMORAN://open"}, "/", ""});
    auto events = t.wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (framework::CapturedEvent{"deep-link://new-url", R"(["velmoran://open"])"}));
    EXPECT_EQ(t.invoke("plugin:deep-link|get_current"), R"(["velmoran://open"])");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(focused, (std::vector<std::string>{"tok", "tok", "tok", "tok", ""}));
    }
    // The callback refers to the local mutex and list, so it is taken out before they go.
    set_focus_main_window(nullptr);
}

TEST(DeepLinks, NothingIsCurrentBeforeAnAcceptedAddress) {
    testing::TestApp t;
    setup_deep_links(t.app(), std::vector<std::string>{"velmoran"});
    EXPECT_EQ(t.invoke("plugin:deep-link|get_current"), "null");
}

}  // namespace
}  // namespace velmoran::lib
