// main_thread.h: work handed to the thread that runs the GTK main loop.
#pragma once
#include <glib.h>

namespace velmoran::framework::gtk {

// Marks the calling thread as the one that runs the main loop; run() calls it first.
void set_main_thread();

// Runs `fn(data)` on the main thread: at once when called there, else queued to the default main context
// (then `destroy(data)` follows). Never on the calling thread: GLib's own invoke runs the function right
// there while no loop runs, as before the window opens and once it has closed, and WebKit aborts when it
// is touched from any other thread. Work queued after the loop has ended never runs.
void invoke_on_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr);

}  // namespace velmoran::framework::gtk
