#include "keychain/service_probe.h"

#include <gio/gio.h>

#include <memory>

namespace velmoran::keychain {

namespace {

// A Secret Service that is there answers at once; this only bounds a hung one, which would otherwise
// hold the IPC thread.
constexpr gint kProbeLimitMs = 3000;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// Gets one property from the Secret Service on a connection of its own (not the process's shared one),
// so the answer reflects the bus as it is now and an absent service is not started twice by
// libsecret's cached proxy. Nothing when there is no bus, no service or no answer in time.
std::unique_ptr<GVariant, VariantUnref> service_property(const char* object, const char* interface,
                                                         const char* property) {
    GError* raw = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw), &g_free);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!address) return nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw));
    error.reset(raw);
    if (!bus) return nullptr;
    raw = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", object, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kProbeLimitMs, nullptr, &raw));
    error.reset(raw);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return reply;
}

}  // namespace

bool secret_service_answers() {
    return service_property("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections") !=
           nullptr;
}

bool default_collection_locked() {
    auto reply = service_property("/org/freedesktop/secrets/aliases/default",
                                  "org.freedesktop.Secret.Collection", "Locked");
    if (!reply) return false;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    std::unique_ptr<GVariant, VariantUnref> value(boxed);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
}

}  // namespace velmoran::keychain
