/*
 * Keeps recent crash times and the last reload time, and picks from them whether to reload now,
 * later or not at all.
 */
#include "framework/page_crashes.h"

namespace velmoran::framework {

PageCrashes::Decision PageCrashes::crashed(Clock::time_point now) {
    crashes_.push_back(now);
    // Crashes at 0, 30 and 59 seconds give up; with the third at 60, the first has aged out.
    while (!crashes_.empty() && now - crashes_.front() >= kCrashWindow)
        crashes_.pop_front();
    if (crashes_.size() >= kCrashesToGiveUp) return {Step::GiveUp};
    // Reloaded at 0 s and dead at 4 s: wait 6000 ms.
    if (have_reload_ && now - last_reload_ < kMinReloadGap)
        return {Step::ReloadLater,
                std::chrono::duration_cast<std::chrono::milliseconds>(kMinReloadGap - (now - last_reload_))};
    return {Step::Reload};
}

void PageCrashes::reloaded(Clock::time_point now) {
    have_reload_ = true;
    last_reload_ = now;
}

void PageCrashes::reset() {
    crashes_.clear();
    have_reload_ = false;
}

}  // namespace velmoran::framework
