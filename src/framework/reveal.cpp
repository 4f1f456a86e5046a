/*
 * Shows a path in the desktop's file manager over the session bus, and opens the folder around it
 * when that fails. Paths are turned into file URIs first, and one that can't be converted yields
 * an empty string, which skips the bus call.
 */
#include "framework/reveal.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace velmoran::framework {

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

std::string uri_of(const std::filesystem::path& path) {
    // GLib refuses a relative path here and returns null.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return {};
    std::string out(uri);
    g_free(uri);
    return out;
}

bool show_items(const std::string& uri) {
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    // g_variant_new takes over the builder's contents and the call consumes the floating result,
    // so only the reply needs an unref.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kRevealTimeout.count()), nullptr, nullptr);
    // A timeout, a D-Bus error and an absent file manager all end here, and the caller falls back
    // to the folder.
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

Result<void> reveal_with_system(const std::filesystem::path& target) {
    const std::string uri = uri_of(target);
    if (!uri.empty() && show_items(uri)) return {};
    const std::string folder = uri_of(target.parent_path().empty() ? target : target.parent_path());
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(folder.c_str(), nullptr, &raw)) return {};
    std::unique_ptr<GError, GErrorFree> error(raw);
    return fail(error ? std::string(error->message) : std::string("The folder couldn't be opened."));
}

}  // namespace velmoran::framework
