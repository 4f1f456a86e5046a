// keychain.cpp: the Secret Service through libsecret.
//
// Every operation searches first, so that an entry made by another tool with the same two attributes
// is found, updated or removed instead of a second one being added beside it, and so that several
// matches are reported rather than one picked at random.
#include "keychain.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "utf8.h"

// TRY for KeychainResult: yields the value or returns the KeychainError from the enclosing function.
#define KEYCHAIN_TRY(expr)                                                                 \
    ({                                                                                     \
        auto _keychain_result = (expr);                                                    \
        if (!_keychain_result) return tl::unexpected(std::move(_keychain_result.error())); \
        std::move(*_keychain_result);                                                      \
    })

namespace velmoran::keychain {
namespace {

constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
constexpr const char* kTextType = "text/plain";
constexpr const char* kRawType = "application/octet-stream";

// Items are matched by their two attributes alone, not by the schema name that libsecret adds, so
// entries written by other tools (secret-tool) are the same entries.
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

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items of one search, released together.
class Items {
public:
    explicit Items(GList* list) : list_(list) {}
    Items(Items&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    Items(const Items&) = delete;
    ~Items() {
        if (list_) g_list_free_full(list_, g_object_unref);
    }
    std::size_t size() const { return g_list_length(list_); }
    SecretItem* first() const { return SECRET_ITEM(list_->data); }
    std::string paths() const {
        std::string joined;
        for (GList* l = list_; l != nullptr; l = l->next) {
            if (!joined.empty()) joined += ", ";
            joined += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
        }
        return joined;
    }

private:
    GList* list_;
};

tl::unexpected<KeychainError> access_failure(const GError* error) {
    return tl::unexpected(
        KeychainError::other(fmt::format("Couldn't access platform storage: {}", error->message)));
}

// A locked store or a dismissed unlock prompt means we may not reach the store; anything else that
// goes wrong on the way is the platform failing.
tl::unexpected<KeychainError> failure(const GError* error) {
    bool no_access = (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                     g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
    if (no_access) return access_failure(error);
    return tl::unexpected(KeychainError::other(fmt::format("Platform failure: {}", error->message)));
}

tl::unexpected<KeychainError> ambiguous(const Items& items) {
    return tl::unexpected(KeychainError::other(
        fmt::format("Entry is matched by {} credentials: {}", items.size(), items.paths())));
}

// The shared connection is made by the first call that succeeds and reused by every later one; a
// failed attempt is not remembered, so a store that appears later is found.
KeychainResult<ServicePtr> open_service() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (service == nullptr) return access_failure(error.get());
    return ServicePtr(service);
}

// The entry's name as attributes. The strings must outlive the table.
struct Name {
    std::string service, account;
    TablePtr attributes() const {
        TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        return table;
    }
};

KeychainResult<Items> search(SecretService* service, const Name& name, bool load_secrets) {
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    TablePtr attributes = name.attributes();
    GError* raw = nullptr;
    GList* found = secret_service_search_sync(service, schema(), attributes.get(), flags, nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    return Items(found);
}

KeychainResult<std::string> read_bytes(std::string_view service_name, std::string_view account) {
    ServicePtr service = KEYCHAIN_TRY(open_service());
    Name name{std::string(service_name), std::string(account)};
    Items items = KEYCHAIN_TRY(search(service.get(), name, true));
    if (items.size() == 0) return tl::unexpected(KeychainError::no_entry());
    if (items.size() > 1) return ambiguous(items);

    SecretItem* item = items.first();
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        // The search loads secrets only of items it could unlock; ask once more for this one.
        GError* raw = nullptr;
        secret_item_load_secret_sync(item, nullptr, &raw);
        ErrorPtr error(raw);
        if (error) return failure(error.get());
        value.reset(secret_item_get_secret(item));
        if (!value)
            return tl::unexpected(
                KeychainError::other("Couldn't access platform storage: the entry is locked"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

KeychainResult<void> write_bytes(std::string_view service_name, std::string_view account,
                                 std::string_view bytes, const char* content_type) {
    ServicePtr service = KEYCHAIN_TRY(open_service());
    Name name{std::string(service_name), std::string(account)};
    Items items = KEYCHAIN_TRY(search(service.get(), name, false));
    if (items.size() > 1) return ambiguous(items);

    ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type));
    GError* raw = nullptr;
    if (items.size() == 1) {
        secret_item_set_secret_sync(items.first(), value.get(), nullptr, &raw);
    } else {
        std::string label = fmt::format("{} for {}", name.account, name.service);
        TablePtr attributes = name.attributes();
        secret_service_store_sync(service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), nullptr, &raw);
    }
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    return {};
}

}  // namespace

KeychainResult<std::string> read_secret(std::string_view service, std::string_view account) {
    std::string bytes = KEYCHAIN_TRY(read_bytes(service, account));
    // Read as bytes and checked here: the text lookup of libsecret would stop at a NUL and pass
    // invalid UTF-8 through unnoticed.
    if (!utf8::is_valid(bytes))
        return tl::unexpected(KeychainError::other("Password data is not valid UTF-8"));
    return bytes;
}

KeychainResult<std::string> read_secret_raw(std::string_view service, std::string_view account) {
    return read_bytes(service, account);
}

KeychainResult<void> write_secret(std::string_view service, std::string_view account, std::string_view text) {
    if (!utf8::is_valid(text))
        return tl::unexpected(KeychainError::other("Value of 'password' is invalid: not valid UTF-8"));
    return write_bytes(service, account, text, kTextType);
}

KeychainResult<void> write_secret_raw(std::string_view service, std::string_view account,
                                      std::string_view bytes) {
    return write_bytes(service, account, bytes, kRawType);
}

KeychainResult<void> delete_secret(std::string_view service_name, std::string_view account) {
    ServicePtr service = KEYCHAIN_TRY(open_service());
    Name name{std::string(service_name), std::string(account)};
    Items items = KEYCHAIN_TRY(search(service.get(), name, false));
    if (items.size() == 0) return {};
    if (items.size() > 1) return ambiguous(items);
    GError* raw = nullptr;
    secret_item_delete_sync(items.first(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    return {};
}

std::string error_text(const KeychainError& error) {
    if (error.kind == KeychainError::Kind::NoEntry) return std::string(kNoEntryText);
    return error.text;
}

}  // namespace velmoran::keychain
