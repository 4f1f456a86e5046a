/*
 * Checks how the app identifier is chosen from a flavour, how the short name follows from it, and
 * how the process-wide identifier behaves before and after it is set. The last test needs the cell
 * still unset when it starts, since a set value can't be replaced.
 */
#include "lib/identity.h"

#include <gtest/gtest.h>

#include "lib/setup.h"

namespace velmoran::lib {
namespace {

TEST(ShortName, FollowsTheFlavourOfTheIdentifier) {
    struct Case {
        std::string_view identifier;
        std::string_view expected;
    };
    // Only the two exact, lower-case identifiers get a suffix. Longer endings such as
    // ".development", another prefix and an empty string all fall back to the plain name.
    const Case cases[] = {
        {"com.velmoran.app", "velmoran"},           {"com.velmoran.app.dev", "velmoran-dev"},
        {"com.velmoran.app.test", "velmoran-test"}, {"com.velmoran.app.development", "velmoran"},
        {"com.velmoran.app.testing", "velmoran"},   {"com.velmoran.app.DEV", "velmoran"},
        {"org.other.app.dev", "velmoran"},          {"", "velmoran"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(short_name_for(c.identifier), c.expected) << c.identifier;
}

TEST(Flavour, SelectsTheIdentifier) {
    EXPECT_EQ(identifier_for_flavour(nullptr), "com.velmoran.app");
    EXPECT_EQ(identifier_for_flavour("dev"), "com.velmoran.app.dev");
    EXPECT_EQ(identifier_for_flavour("test"), "com.velmoran.app.test");
    // An unknown flavour gives the same identifier as none.
    EXPECT_EQ(identifier_for_flavour("release"), "com.velmoran.app");
}

// The process-wide cell: the only test in this binary that sets it.
TEST(AppIdentifier, IsTheBuiltInOneUntilSetAndThenKeepsTheFirstValue) {
    EXPECT_EQ(app_identifier(), kBuiltinAppIdentifier);
    EXPECT_EQ(app_short_name(), "velmoran");
    EXPECT_TRUE(APP_IDENTIFIER.set("com.velmoran.app.dev"));
    EXPECT_FALSE(APP_IDENTIFIER.set("com.velmoran.app.test"));
    EXPECT_EQ(app_identifier(), "com.velmoran.app.dev");
    EXPECT_EQ(app_short_name(), "velmoran-dev");
}

}  // namespace
}  // namespace velmoran::lib
