// fake_file_manager: the desktop file manager's D-Bus face, org.freedesktop.FileManager1, on the session
// bus. Each ShowItems call's addresses are written to RECORD, one a line; READY is written once the name
// is owned. Ends on SIGTERM.
//
//     fake_file_manager RECORD READY
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// The argument types here, an array of strings and a string, must stay in step with the format
// that on_call unpacks.
constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// main sets these before it asks for the name, since the callbacks read them as globals.
const char* record_path = nullptr;
const char* ready_path = nullptr;
GMainLoop* loop = nullptr;

// Does nothing when the file cannot be opened. The record is appended to, so calls add up; the
// ready file is overwritten.
void write_text(const char* path, const std::string& text, const char* mode) {
    if (std::FILE* f = std::fopen(path, mode)) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) != "ShowItems") {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no %s",
                                              method);
        return;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "as" allocates an iterator that must be freed here, while "&s" only borrows a pointer into
    // parameters.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string lines;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri))
        lines += std::string(uri) + "\n";
    g_variant_iter_free(uris);
    // Written and closed before the reply, so a caller that has its answer can already read the
    // lines.
    write_text(record_path, lines, "a");
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

// GDBus calls this before it requests the name, so the object is in place by the time on_name
// writes the ready file.
void on_bus(GDBusConnection* connection, const gchar*, gpointer info) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                      static_cast<GDBusNodeInfo*>(info)->interfaces[0], &kVTable, nullptr,
                                      nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    write_text(ready_path, "ready\n", "w");
}

// Also called when no bus connection can be made, so the program ends instead of waiting forever.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "fake_file_manager: the name is taken or there is no bus\n");
    g_main_loop_quit(loop);
}

gboolean on_term(gpointer) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_file_manager RECORD READY\n");
        return 2;
    }
    record_path = argv[1];
    ready_path = argv[2];
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    loop = g_main_loop_new(nullptr, FALSE);
    // GLib runs on_term from the main loop and not inside a signal handler, so it may call GLib
    // functions.
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1",
                                       G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, info, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    // Freed only after the loop has ended, because on_bus gets it as user data and reads its first
    // interface.
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    return 0;
}
