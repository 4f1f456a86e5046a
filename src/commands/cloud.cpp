#include "commands/cloud.h"

#include <gio/gio.h>

#include <memory>

#include "cloud_chat.h"
#include "cloud_requests.h"

namespace velmoran::commands::cloud {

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

// Asks the session bus's Secret Service for its collections, the first thing any use of it does. A
// connection of its own (not the process's shared one) so the answer reflects the bus as it is now,
// and an absent service is not started twice by libsecret's cached proxy.
bool secret_service_answers() {
    GError* raw = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw), &g_free);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!address) return false;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw));
    error.reset(raw);
    if (!bus) return false;
    raw = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kProbeLimitMs, nullptr, &raw));
    error.reset(raw);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return reply != nullptr;
}

}  // namespace

std::vector<ConnectionWithKey> cloud_connections(Cloud& cloud) {
    return velmoran::cloud::cloud_connections(cloud);
}

Result<void> cloud_connection_delete(Cloud& cloud, store::Db& db, std::string id) {
    TRY(velmoran::cloud::cloud_connection_delete(cloud, id));
    return velmoran::cloud::save_connections(db, cloud);
}

boost::asio::awaitable<Result<void>> cloud_chat(Cloud& cloud, CancelRegistry& cancels, std::string request_id,
                                                std::string connection_id, std::string model,
                                                json::Value body, std::optional<bool> ollama,
                                                framework::Channel on_chunk) {
    velmoran::cloud::ChatRequest request{std::move(request_id), std::move(connection_id), std::move(model),
                                         std::move(body), ollama.value_or(false)};
    co_return co_await velmoran::cloud::cloud_chat(cloud, cancels, std::move(request), on_chunk);
}

boost::asio::awaitable<Result<std::vector<velmoran::cloud::CloudModel>>> cloud_models(Cloud& cloud,
                                                                                      std::string id) {
    // A copy: a save or delete meanwhile does not change a listing under way.
    auto connection = velmoran::cloud::connection(cloud, id);
    if (!connection) co_return fail(std::move(connection.error()));
    auto credential = velmoran::cloud::require_account(cloud, *connection);
    if (!credential) co_return fail(std::move(credential.error()));
    co_return co_await velmoran::cloud::list_models(std::move(*connection), std::move(*credential), cloud);
}

boost::asio::awaitable<Result<velmoran::cloud::SaveResult>> cloud_connection_save(
    Cloud& cloud, store::Db& db, velmoran::cloud::Connection connection, std::optional<std::string> secret) {
    co_return co_await velmoran::cloud::save_connection(cloud, db, std::move(connection), std::move(secret));
}

void cloud_chat_cancel(CancelRegistry& cancels, std::string request_id) {
    cancels.cancel(request_id);
}

std::optional<std::string> keychain_notice() {
    if (secret_service_answers()) return std::nullopt;
    return std::string(kNoKeychainNotice);
}

}  // namespace velmoran::commands::cloud
