// main_thread.h: work handed to the thread that runs the GTK main loop.
#pragma once
#include <glib.h>

#include <chrono>
#include <utility>

namespace velmoran::framework::gtk {

// Marks the calling thread as the one that runs the main loop; run() calls it first.
void set_main_thread();

// Called on the main thread when it has just handed another thread something that is answered at once
// with more work for it (a page step's answer, when the waiting task sends its next step): the loop's
// next wait looks for that work, without sleeping, for some tens of microseconds before it sleeps. A
// no-op on any other thread.
void stay_awake_briefly();
// Called on the main thread when it has just started work whose answer comes back to it within about
// `span` (a page step in a web process): the loop's waits look for it, without sleeping, until `span`
// has passed or other work is looked for instead (the last call holds). A no-op on any other thread.
void stay_awake_for(std::chrono::microseconds span);
// The work looked for has come: the loop may sleep again as soon as it is idle. Main thread only.
void awake_work_came();

// Runs `fn(data)` on the main thread: at once when called there, else queued to the default main context
// (then `destroy(data)` follows). Never on the calling thread: GLib's own invoke runs the function right
// there while no loop runs, as before the window opens and once it has closed, and WebKit aborts when it
// is touched from any other thread. Work queued after the loop has ended never runs.
// `priority` is the main context's (G_PRIORITY_HIGH goes before input and drawing).
void invoke_on_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr,
                    gint priority = G_PRIORITY_DEFAULT);

// Runs the callable `fn` on the main thread, as invoke_on_main does.
template <class F>
void on_main(F fn) {
    auto* job = new F(std::move(fn));
    invoke_on_main(
        [](gpointer p) -> gboolean {
            (*static_cast<F*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<F*>(p); });
}

}  // namespace velmoran::framework::gtk
