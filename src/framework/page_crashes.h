// page_crashes.h: what the window does when its page's web process dies. The page is loaded again, but
// not more than once in kMinReloadGap; a page that dies kCrashesToGiveUp times within kCrashWindow is
// not loaded again on its own (a page that crashes as it starts would otherwise reload for ever), and
// the window says so and offers to load it once the user asks.
#pragma once
#include <chrono>
#include <deque>

namespace velmoran::framework {

class PageCrashes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kMinReloadGap{10'000};
    static constexpr std::chrono::milliseconds kCrashWindow{60'000};
    static constexpr std::size_t kCrashesToGiveUp = 3;

    enum class Step { Reload, ReloadLater, GiveUp };
    struct Decision {
        Step step;
        // How long to wait before loading the page again (ReloadLater only).
        std::chrono::milliseconds wait{0};
    };

    // The page died at `now`: what to do about it.
    Decision crashed(Clock::time_point now);
    // The page was loaded again at `now` (after a decision, or at the user's word).
    void reloaded(Clock::time_point now);
    // The user asked for the page after the window gave up: the count starts afresh.
    void reset();

private:
    std::deque<Clock::time_point> crashes_;
    bool have_reload_ = false;
    Clock::time_point last_reload_{};
};

}  // namespace velmoran::framework
