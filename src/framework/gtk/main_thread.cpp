#include "framework/gtk/main_thread.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmoran::framework::gtk {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::thread::id> g_main_thread{};

// How long the main loop keeps looking for work before it sleeps, once it has handed something to
// another thread that answers at once (a page step's answer to the task that sends the next). A wake-up
// from sleep costs tens of microseconds on a busy or virtual machine; a step in WebKit costs a few
// hundred.
constexpr auto kAwakeFor = std::chrono::microseconds(60);

// Main thread only: until when the next sleep is put off (none: sleep at once).
Clock::time_point g_awake_until{};

// The main loop's poll: while an answer is expected soon, it checks the sources without sleeping and
// gives the processor away between checks (the thread that answers may be queued on this one), for at
// most the span asked for; then, and always otherwise, it sleeps as GLib would. An idle window therefore
// sleeps in poll as before.
gint poll_awake_first(GPollFD* fds, guint count, gint timeout) {
    if (timeout != 0 && g_awake_until != Clock::time_point{}) {
        const auto until = g_awake_until;
        while (Clock::now() < until) {
            gint ready = g_poll(fds, count, 0);
            if (ready != 0) return ready;
            sched_yield();
        }
    }
    g_awake_until = {};
    return g_poll(fds, count, timeout);
}

}  // namespace

void set_main_thread() {
    g_main_thread.store(std::this_thread::get_id());
    g_main_context_set_poll_func(g_main_context_default(), poll_awake_first);
}

void stay_awake_briefly() {
    stay_awake_for(kAwakeFor);
}

void stay_awake_for(std::chrono::microseconds span) {
    if (std::this_thread::get_id() != g_main_thread.load()) return;
    g_awake_until = Clock::now() + span;
}

void awake_work_came() {
    g_awake_until = {};
}

void invoke_on_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy, gint priority) {
    if (std::this_thread::get_id() == g_main_thread.load()) {
        g_main_context_invoke_full(nullptr, priority, fn, data, destroy);
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, fn, data, destroy);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace velmoran::framework::gtk
