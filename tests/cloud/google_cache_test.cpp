// The token cache: fresh until 300 seconds before the expiry, replaced and forgotten per connection.
#include <gtest/gtest.h>

#include <chrono>

#include "cloud/google.h"

namespace velmoran::google {
namespace {

using std::chrono::seconds;

TEST(GoogleTokenCache, FreshUntilTheRenewalMargin) {
    TokenCache cache;
    const TokenCache::Instant t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cache.fresh("vertex-1", t0), std::nullopt);

    cache.store("vertex-1", "token-a", t0 + seconds(1800));
    EXPECT_EQ(cache.fresh("vertex-1", t0), "token-a");
    EXPECT_EQ(cache.fresh("vertex-1", t0 + seconds(1499)), "token-a");
    EXPECT_EQ(cache.fresh("vertex-1", t0 + seconds(1500)), std::nullopt)
        << "now + 300 s must be before the expiry";
    EXPECT_EQ(cache.fresh("vertex-1", t0 + seconds(4000)), std::nullopt);
    EXPECT_EQ(cache.fresh("vertex-2", t0), std::nullopt) << "entries are per connection";

    cache.store("vertex-1", "token-b", t0 + seconds(7200));
    EXPECT_EQ(cache.fresh("vertex-1", t0 + seconds(1500)), "token-b") << "a new token replaces the old one";

    cache.store("vertex-2", "token-c", TokenCache::Instant::max());
    EXPECT_EQ(cache.fresh("vertex-2", t0 + seconds(100'000'000)), "token-c");

    cache.forget("vertex-1");
    EXPECT_EQ(cache.fresh("vertex-1", t0), std::nullopt);
    EXPECT_EQ(cache.fresh("vertex-2", t0), "token-c") << "forgetting one leaves the others";
}

}  // namespace
}  // namespace velmoran::google
