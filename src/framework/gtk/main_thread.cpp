#include "framework/gtk/main_thread.h"

#include <atomic>
#include <thread>

namespace velmoran::framework::gtk {

namespace {
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void set_main_thread() {
    g_main_thread.store(std::this_thread::get_id());
}

void invoke_on_main(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
    if (std::this_thread::get_id() == g_main_thread.load()) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, fn, data, destroy);
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fn, data, destroy);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace velmoran::framework::gtk
