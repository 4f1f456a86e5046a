#include "keychain/recent_secrets.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmoran::keychain {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
// What find() gives for an entry held: its bytes, or nullopt for one known to be missing.
using Found = std::optional<std::optional<std::string>>;
const Found kHeldMissing(std::in_place, std::nullopt);

// A cache on a clock the test moves, without its wiping thread.
struct Fixture {
    Time now{};
    RecentSecrets cache{5s, [this] { return now; }, RecentSecrets::Wiping::OnUseOnly};
    void keep(std::string_view account, std::optional<std::string_view> bytes) {
        cache.keep(cache.ticket(), "svc", account, bytes);
    }
};

TEST(RecentSecrets, AnswersOnlyWithinTheLifetimeOfTheRead) {
    struct Case {
        const char* name;
        std::chrono::milliseconds later;
        bool held;
    };
    const Case cases[] = {
        {"at once", 0ms, true},
        {"just before the end", 4999ms, true},
        {"at the end", 5000ms, false},
        {"long after", 60000ms, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.keep("provider:openai", "sk-1");
        f.now += c.later;
        auto found = f.cache.find("svc", "provider:openai");
        EXPECT_EQ(found.has_value(), c.held) << c.name;
        if (found) EXPECT_EQ(*found, std::optional<std::string>("sk-1")) << c.name;
        EXPECT_EQ(f.cache.size(), c.held ? 1u : 0u) << c.name << ": an expired entry is wiped, not kept";
    }
}

TEST(RecentSecrets, AMissingEntryIsKeptAsMissingAndNamesStayApart) {
    Fixture f;
    f.keep("connection:a", std::nullopt);
    f.keep("connection:b", "key-b");
    f.cache.keep(f.cache.ticket(), "other-svc", "connection:a", "elsewhere");
    EXPECT_EQ(f.cache.find("svc", "connection:a"), kHeldMissing);
    EXPECT_EQ(f.cache.find("svc", "connection:b"), Found("key-b"));
    EXPECT_EQ(f.cache.find("other-svc", "connection:a"), Found("elsewhere"));
    EXPECT_FALSE(f.cache.find("svc", "connection:c").has_value());
    // Service and account do not run together.
    EXPECT_FALSE(f.cache.find("svcc", "onnection:a").has_value());
}

TEST(RecentSecrets, AWriteOrDeleteDropsTheEntryAndWhatAReadUnderWayBrings) {
    Fixture f;
    f.keep("provider:openai", "sk-old");
    f.keep("provider:anthropic", "sk-ant");
    f.cache.drop("svc", "provider:openai");
    EXPECT_FALSE(f.cache.find("svc", "provider:openai").has_value());
    EXPECT_TRUE(f.cache.find("svc", "provider:anthropic").has_value()) << "only the entry written";

    // A read from the store began before the write and ends after it: the value it brings may be the
    // one the write replaced.
    auto before = f.cache.ticket();
    f.cache.drop("svc", "provider:openai");
    f.cache.keep(before, "svc", "provider:openai", "sk-old");
    EXPECT_FALSE(f.cache.find("svc", "provider:openai").has_value());

    auto after = f.cache.ticket();
    f.cache.keep(after, "svc", "provider:openai", "sk-new");
    EXPECT_EQ(f.cache.find("svc", "provider:openai"), Found("sk-new"));
}

TEST(RecentSecrets, ARepeatedReadRestartsNothing) {
    // The lifetime runs from the read from the store, not from the last answer out of memory, so a
    // key asked for every second is still read from the store again after the lifetime.
    Fixture f;
    f.keep("provider:openai", "sk-1");
    for (int i = 0; i < 4; ++i) {
        f.now += 1s;
        EXPECT_TRUE(f.cache.find("svc", "provider:openai").has_value()) << i;
    }
    f.now += 1s;
    EXPECT_FALSE(f.cache.find("svc", "provider:openai").has_value());
}

TEST(RecentSecrets, ALifetimeOfZeroForgetsWhatIsHeldAndKeepsNothingUntilItIsRaised) {
    Fixture f;
    f.keep("provider:openai", "sk-1");
    f.cache.set_lifetime(0s);
    EXPECT_EQ(f.cache.size(), 0u) << "what was held is wiped at once";
    f.keep("provider:openai", "sk-2");
    f.keep("connection:a", std::nullopt);
    EXPECT_FALSE(f.cache.find("svc", "provider:openai").has_value());
    EXPECT_FALSE(f.cache.find("svc", "connection:a").has_value());
    EXPECT_EQ(f.cache.size(), 0u);

    f.cache.set_lifetime(2s);
    f.keep("provider:openai", "sk-3");
    f.now += 1999ms;
    EXPECT_EQ(f.cache.find("svc", "provider:openai"), Found("sk-3"));
    f.now += 1ms;
    EXPECT_FALSE(f.cache.find("svc", "provider:openai").has_value()) << "the new lifetime holds";
}

}  // namespace
}  // namespace velmoran::keychain
