// The pane's and the reader's navigation rule.
#include <gtest/gtest.h>

#include <string_view>

#include "browser/navigation.h"

namespace velmoran::testing {
namespace {

TEST(Navigation, AllowsOnlyWebAndAboutAddresses) {
    struct Case {
        std::string_view address;
        bool allowed;
    };
    const Case cases[] = {
        {"about:blank", true},
        {"https://example.com/a?b#c", true},
        {"HTTP://EXAMPLE.COM/", true},
        {"http://127.0.0.1:8080/", true},
        {"file:///etc/passwd", false},
        {"data:text/html,<p>hi</p>", false},
        {"mailto:someone@example.com", false},
        {"javascript:alert(1)", false},
        {"app://localhost/index.html", false},
        {"ipc://localhost/chat", false},
        {"ftp://example.com/", false},
        {"blob:https://example.com/1", false},
        {"https://", false},
        {"", false},
        {"example.com", false},
    };
    for (const auto& c : cases) {
        // Streams the address so a failure names its row; later rows still run.
        EXPECT_EQ(browser::allow_navigation(c.address), c.allowed) << c.address;
    }
}

}  // namespace
}  // namespace velmoran::testing
