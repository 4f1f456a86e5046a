#include "framework/page_crashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::framework {
namespace {

using namespace std::chrono_literals;
using Step = PageCrashes::Step;

struct Crash {
    std::chrono::milliseconds at;  // since the window opened
    Step step;
    std::chrono::milliseconds wait = 0ms;
};

// Each crash of a sequence, and what the window does about it; every reload it decides on happens
// at once or after the wait it gives.
TEST(PageCrashes, ReloadsAtMostOnceInTenSecondsAndGivesUpAfterThreeInAMinute) {
    struct Case {
        std::string name;
        std::vector<Crash> crashes;
    };
    const std::vector<Case> cases{
        {"one crash reloads at once", {{5s, Step::Reload}}},
        {"a second soon after waits out the ten seconds", {{5s, Step::Reload}, {8s, Step::ReloadLater, 7s}}},
        {"crashing as it starts ends in the message, not a loop",
         {{0s, Step::Reload}, {1s, Step::ReloadLater, 9s}, {11s, Step::GiveUp}}},
        {"crashes spread over more than a minute keep reloading",
         {{0s, Step::Reload}, {30s, Step::Reload}, {61s, Step::Reload}, {95s, Step::Reload}}},
        {"the third within a minute gives up even when spaced out",
         {{0s, Step::Reload}, {20s, Step::Reload}, {40s, Step::GiveUp}}},
        {"a gap of exactly ten seconds is allowed", {{0s, Step::Reload}, {10s, Step::Reload}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageCrashes crashes;
        const auto start = PageCrashes::Clock::time_point{} + 1000h;
        for (const auto& crash : c.crashes) {
            auto now = start + crash.at;
            auto decision = crashes.crashed(now);
            EXPECT_EQ(decision.step, crash.step) << "at " << crash.at.count() << " ms";
            EXPECT_EQ(decision.wait, crash.wait) << "at " << crash.at.count() << " ms";
            if (decision.step == Step::Reload) crashes.reloaded(now);
            if (decision.step == Step::ReloadLater) crashes.reloaded(now + decision.wait);
        }
    }
}

// After the message, the user's Reload starts the count afresh: one more crash reloads again.
TEST(PageCrashes, TheUsersReloadStartsAfresh) {
    PageCrashes crashes;
    auto t = PageCrashes::Clock::time_point{} + 1000h;
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(crashes.crashed(t).step, Step::GiveUp);
        crashes.reloaded(t);
        t += 10s;
    }
    EXPECT_EQ(crashes.crashed(t).step, Step::GiveUp);
    crashes.reset();
    crashes.reloaded(t + 1s);
    t += 20s;
    EXPECT_EQ(crashes.crashed(t).step, Step::Reload);
}

}  // namespace
}  // namespace velmoran::framework
