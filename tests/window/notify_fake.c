/* A desktop notification service for the window tests: owns org.freedesktop.Notifications on the
 * session bus, answers what libnotify asks (GetServerInformation, GetCapabilities, Notify,
 * CloseNotification) and appends each notification to a file as "summary<TAB>body" on a line of its own.
 * Prints "ready" once the name is owned, and runs until it is ended.
 *
 *     notify_fake OUT_FILE
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

/* GDBus checks calls against this description before on_method sees them, so the argument order
   here fixes the indexes used there: in Notify, counting from 0, the summary is 3 and the body is
   4. */
static const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

static const char* out_path;
/* Ids start at 1 because 0 is not a valid notification id; the first Notify is answered with 1,
   the second with 2. */
static guint32 next_id = 1;

static void on_method(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    (void)c, (void)sender, (void)path, (void)iface, (void)data;
    if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "velmoran", "1", "1.2"));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        const gchar* caps[] = {"body", NULL};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "Notify") == 0) {
        const gchar *summary = NULL, *body = NULL;
        /* "&s" borrows the strings from params, so they are not freed here and must be used before
           the reply gives up the invocation. */
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        /* Opening and closing the file for each notification puts the line in it before the reply
           goes out, so a caller that has its id can already read the line. */
        FILE* out = fopen(out_path, "a");
        if (out) {
            fprintf(out, "%s\t%s\n", summary, body);
            fclose(out);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
    } else {
        /* CloseNotification ends up here; it has no out arguments, and NULL sends an empty reply. */
        g_dbus_method_invocation_return_value(invocation, NULL);
    }
}

static const GDBusInterfaceVTable kVtable = {on_method, NULL, NULL, {0}};

static void on_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
    (void)name;
    GDBusNodeInfo* info = data;
    /* GDBus calls on_bus before it asks for the name, so the object is already in place when
       clients can find the name. */
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &kVtable, NULL, NULL, NULL);
}

static void on_owned(GDBusConnection* connection, const gchar* name, gpointer data) {
    (void)connection, (void)name, (void)data;
    printf("ready\n");
    /* Output to a pipe is buffered and the process keeps running, so without the flush a waiting
       script would not see the line. */
    fflush(stdout);
}

/* Also called when the session bus cannot be reached, in which case connection is NULL. */
static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
    (void)connection, (void)data;
    fprintf(stderr, "notify_fake: could not own %s\n", name);
    exit(1);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: notify_fake OUT_FILE\n");
        return 2;
    }
    out_path = argv[1];
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, NULL);
    /* This returns at once; the callbacks come from the main loop below, and info reaches on_bus
       as its data argument. */
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   on_owned, on_lost, info, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
