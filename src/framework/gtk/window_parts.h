// window_parts.h: the parts of window "main" that other pieces of the GTK host work with, on the main
// thread only. Each gives nullptr before run() has made the window and once it has closed.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace velmoran::framework::gtk {

GtkWindow* main_window();
WebKitWebView* main_view();
// The window's accelerators: keys the window takes before the focused widget sees them.
GtkAccelGroup* main_accelerators();
// Holds the window's content as its main child; child webviews placed in the window lie above it.
GtkOverlay* main_overlay();
// Puts `bar` above the page (the window keeps its size; the page gives up the bar's height), or
// removes the bar there is (nullptr). The window holds a reference to the bar while it shows it.
void set_menu_bar(GtkWidget* bar);
// How many menu bars the window holds, and whether the one it shows is on screen (the window tests).
int menu_bars_shown(bool* mapped);
// The last button or key press the page's view received: what a context menu opened for it is
// triggered by. Owned by the window; copy it to keep it.
const GdkEvent* last_press();
// Ends the main loop the way a session's end does: the exit steps run, then the process ends.
void quit();

}  // namespace velmoran::framework::gtk
