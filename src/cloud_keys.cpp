// cloud_keys.cpp: the connections' keys in the system's credential store.
//
// Listing the connections reads one entry per connection on every call, so a read here costs what
// libsecret's own lookup costs: one search for the entry's paths and one call for its secret. The
// general search of the credential store layer also builds an object proxy per item found, which
// takes two more round trips to the Secret Service and would make the listing more than twice as
// slow. Writes and deletes are rare and go through that layer unchanged.
#include <memory>
#include <string>

// The path-based calls have been part of libsecret since 0.19; the flag only marks them as the
// lower-level interface.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "cloud.h"
#include "keychain.h"
#include "utf8.h"

namespace velmoran::cloud {

namespace {

// The credential store layer's schema: items are matched by their two attributes alone, so an entry
// it wrote is the entry read here.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.velmoran.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, {}}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct Strings {
    gchar** v = nullptr;
    ~Strings() { g_strfreev(v); }
    std::size_t size() const { return v ? g_strv_length(v) : 0; }
};

struct Cleanup {
    SecretService* service = nullptr;
    GHashTable* attributes = nullptr;
    GHashTable* secrets = nullptr;
    ~Cleanup() {
        if (secrets) g_hash_table_unref(secrets);
        if (attributes) g_hash_table_unref(attributes);
        if (service) g_object_unref(service);
    }
};

// The bytes of the one item named (service, account); none when there is no such item, more than one,
// or the store fails on the way.
std::optional<std::string> read_entry(const std::string& service_name, const std::string& account) {
    Cleanup held;
    GError* error = nullptr;
    held.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!held.service) {
        g_clear_error(&error);
        return std::nullopt;
    }
    held.attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(held.attributes, const_cast<char*>("service"),
                        const_cast<char*>(service_name.c_str()));
    g_hash_table_insert(held.attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));

    Strings unlocked, locked;
    if (!secret_service_search_for_dbus_paths_sync(held.service, schema(), held.attributes, nullptr,
                                                   &unlocked.v, &locked.v, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // Several items under one name are an ambiguity the credential store layer reports; no key either way.
    if (unlocked.size() + locked.size() != 1) return std::nullopt;
    if (locked.size() == 1) {
        Strings opened;
        secret_service_unlock_dbus_paths_sync(held.service, const_cast<const gchar**>(locked.v), nullptr,
                                              &opened.v, &error);
        g_clear_error(&error);
        if (opened.size() != 1) return std::nullopt;
        std::swap(unlocked.v, opened.v);
    }
    held.secrets = secret_service_get_secrets_for_dbus_paths_sync(
        held.service, const_cast<const gchar**>(unlocked.v), nullptr, &error);
    g_clear_error(&error);
    if (!held.secrets) return std::nullopt;
    auto* value = static_cast<SecretValue*>(g_hash_table_lookup(held.secrets, unlocked.v[0]));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    return std::string(bytes, length);
}

class SystemKeyStore final : public KeyStore {
public:
    explicit SystemKeyStore(std::string service) : service_(std::move(service)) {}

    std::optional<std::string> read(std::string_view entry, bool text) override {
        auto bytes = read_entry(service_, std::string(entry));
        if (bytes && text && !utf8::is_valid(*bytes)) return std::nullopt;
        return bytes;
    }
    keychain::KeychainResult<void> write(std::string_view entry, std::string_view bytes, bool text) override {
        return text ? keychain::write_secret(service_, entry, bytes)
                    : keychain::write_secret_raw(service_, entry, bytes);
    }
    keychain::KeychainResult<void> remove(std::string_view entry) override {
        return keychain::delete_secret(service_, entry);
    }

private:
    std::string service_;
};

}  // namespace

std::shared_ptr<KeyStore> system_key_store(std::string service) {
    return std::make_shared<SystemKeyStore>(std::move(service));
}

}  // namespace velmoran::cloud
