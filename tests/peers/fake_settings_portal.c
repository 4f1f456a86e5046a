// fake_settings_portal: the desktop settings portal's colour scheme, org.freedesktop.portal.Settings on
// org.freedesktop.portal.Desktop, on the session bus. It answers Read and ReadOne for
// org.freedesktop.appearance color-scheme with SCHEME (0 no preference, 1 dark, 2 light); SIGUSR1 turns
// dark into light and back and sends SettingChanged. READY is written once the name is owned. Ends on
// SIGTERM.
//
//     fake_settings_portal SCHEME READY
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Answers a single setting over D-Bus from a GLib main loop. main parses this XML and asks for the
// bus name; on_bus then publishes the interface, on_name writes the ready file, and on_call serves
// reads from the shared scheme value. Signal handlers and D-Bus callbacks all run in that one
// loop, so scheme and bus need no lock.
static const char* kInterface =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/>"
    "<arg type='s' name='key' direction='in'/><arg type='v' name='value' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' name='namespace' direction='in'/>"
    "<arg type='s' name='key' direction='in'/><arg type='v' name='value' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s' name='namespace'/><arg type='s' name='key'/>"
    "<arg type='v' name='value'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

static guint32 scheme;
static const char* ready_path;
static GMainLoop* loop;
// NULL until on_bus runs, which on_turn has to allow for.
static GDBusConnection* bus;

static void on_call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
    (void)c, (void)sender, (void)path, (void)iface, (void)data;
    const gchar* ns = NULL;
    const gchar* key = NULL;
    // "&s" borrows both strings from parameters, so they are not freed here. GDBus has already
    // checked the argument types against the XML.
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (strcmp(ns, "org.freedesktop.appearance") != 0 || strcmp(key, "color-scheme") != 0) {
        // This completes the call, so the function must return without sending a second reply.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                   "Requested setting not found");
        return;
    }
    GVariant* value = g_variant_new_uint32(scheme);
    // Read, the older method, wraps the value in one more variant; ReadOne does not.
    if (strcmp(method, "Read") == 0) value = g_variant_new_variant(value);
    // The outer tuple is the method's argument list. With scheme 1, ReadOne returns (<uint32 1>)
    // and Read returns (<<uint32 1>>).
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

static const GDBusInterfaceVTable kVTable = {on_call, NULL, NULL, {0}};

static void on_bus(GDBusConnection* connection, const gchar* name, gpointer info) {
    (void)name;
    bus = connection;
    // Registered before the name is requested, so a client that sees the name finds the object
    // already there.
    g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                      ((GDBusNodeInfo*)info)->interfaces[0], &kVTable, NULL, NULL, NULL);
}

static void on_name(GDBusConnection* c, const gchar* name, gpointer data) {
    (void)c, (void)name, (void)data;
    FILE* f = fopen(ready_path, "w");
    if (f) {
        fputs("ready\n", f);
        fclose(f);
    }
}

static void on_lost(GDBusConnection* c, const gchar* name, gpointer data) {
    (void)c, (void)name, (void)data;
    fprintf(stderr, "fake_settings_portal: the name is taken or there is no bus\n");
    g_main_loop_quit(loop);
}

static gboolean on_turn(gpointer data) {
    (void)data;
    // 1 becomes 2, and anything else becomes 1, so a start at 0 turns dark first.
    scheme = scheme == 1 ? 2 : 1;
    if (bus)
        g_dbus_connection_emit_signal(bus, NULL, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(scheme)),
                                      NULL);
    // Keeps the source installed, so the next SIGUSR1 turns the scheme again.
    return G_SOURCE_CONTINUE;
}

static gboolean on_term(gpointer data) {
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fake_settings_portal SCHEME READY\n");
        return 2;
    }
    scheme = (guint32)strtoul(argv[1], NULL, 10);
    ready_path = argv[2];
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, NULL);
    loop = g_main_loop_new(NULL, FALSE);
    // GLib runs these handlers from the main loop, not in signal context, so they may call GDBus.
    // They are installed before the name is requested: once READY exists, SIGUSR1 no longer kills
    // the process.
    g_unix_signal_add(SIGTERM, on_term, NULL);
    g_unix_signal_add(SIGUSR1, on_turn, NULL);
    // Returns at once; the three callbacks run only inside the loop below. info goes along as user
    // data for on_bus and must stay alive until the loop has ended.
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, info, NULL);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    return 0;
}
