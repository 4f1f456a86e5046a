#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/gtk/main_thread.h"
#include "support/thread_sleep.h"

namespace velmoran::framework {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

// The main loop stays awake for a moment once asked (after a page step's answer, or for the answer of
// a step it has just started) and looks for work there; then it must sleep, or an idle window would
// keep a core busy. Work posted from another thread runs on it, asked or not, and a loop that has been
// asked sleeps again between jobs.
TEST(GtkMainLoop, StaysAwakeOnlyBrieflyAndRunsWhatIsPosted) {
    struct Case {
        const char* name;
        void (*ask)();
    };
    const Case cases[] = {
        {"after an answer", [] { gtk::stay_awake_briefly(); }},
        {"for a step's answer", [] { gtk::stay_awake_for(std::chrono::microseconds(500)); }},
        // Longer than any step: still bounded.
        {"for a long span", [] { gtk::stay_awake_for(std::chrono::milliseconds(50)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<pid_t> loop_tid;
        std::atomic<int> jobs = 0;
        std::atomic<bool> done = false;
        std::thread loop([&] {
            GMainContext* context = g_main_context_default();
            ASSERT_TRUE(g_main_context_acquire(context));
            gtk::set_main_thread();
            loop_tid.set_value(gettid());
            c.ask();
            while (!done.load())
                g_main_context_iteration(context, TRUE);
            g_main_context_release(context);
        });
        const pid_t tid = loop_tid.get_future().get();
        EXPECT_TRUE(testing::sleeps_within(tid, kLimit)) << "state " << testing::thread_state(tid);
        for (int round = 0; round < 3; ++round) {
            std::promise<void> ran;
            gtk::on_main([&] {
                ++jobs;
                c.ask();
                ran.set_value();
            });
            ASSERT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready) << "round " << round;
            EXPECT_TRUE(testing::sleeps_within(tid, kLimit)) << "round " << round;
        }
        gtk::on_main([&] { done = true; });
        loop.join();
        EXPECT_EQ(jobs.load(), 3);
    }
}

}  // namespace
}  // namespace velmoran::framework
