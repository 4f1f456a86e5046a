// keychain.cpp: the Secret Service through libsecret.
//
// Every operation searches first, so that an entry made by another tool with the same two attributes
// is found, updated or removed instead of a second one being added beside it, and so that several
// matches are reported rather than one picked at random.
//
// Reads work on object paths: one search for the entry's paths and one call for its secret, which is
// what libsecret's own lookup costs. The item search that writes and deletes use also builds an object
// proxy per item found, two more round trips to the store each, and callers read far more often (the
// connection list reads one entry per connection on every call). Once an entry's path is known, a read
// sends the search and the call for the secret at that path together, so the store answers both in
// about the time of one; the search still decides what the read gives.
#include "keychain/keychain.h"

#include <fmt/format.h>

// The path-based calls have been part of libsecret since 0.19; the flags only mark them as the
// lower-level interface.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/utf8.h"
#include "keychain/recent_secrets.h"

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
constexpr std::string_view kNotTextText = "Password data is not valid UTF-8";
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

// Adds one object path to a list of them for the ambiguity text.
void add_path(std::string& joined, const char* path) {
    if (!joined.empty()) joined += ", ";
    joined += path;
}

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
        for (GList* l = list_; l != nullptr; l = l->next)
            add_path(joined, g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)));
        return joined;
    }

private:
    GList* list_;
};

// A NULL-terminated list of object paths, as the path-based calls hand them out.
class Paths {
public:
    Paths() = default;
    Paths(const Paths&) = delete;
    ~Paths() { g_strfreev(v_); }
    gchar*** out() { return &v_; }
    const gchar** get() const { return const_cast<const gchar**>(v_); }
    std::size_t size() const { return v_ ? g_strv_length(v_) : 0; }
    const char* operator[](std::size_t i) const { return v_[i]; }

private:
    gchar** v_ = nullptr;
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

tl::unexpected<KeychainError> ambiguous(std::size_t count, const std::string& paths) {
    return tl::unexpected(
        KeychainError::other(fmt::format("Entry is matched by {} credentials: {}", count, paths)));
}

tl::unexpected<KeychainError> ambiguous(const Items& items) {
    return ambiguous(items.size(), items.paths());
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

// The items named, unlocked, for a write or a delete.
KeychainResult<Items> search(SecretService* service, const Name& name) {
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    TablePtr attributes = name.attributes();
    GError* raw = nullptr;
    GList* found = secret_service_search_sync(service, schema(), attributes.get(), flags, nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    return Items(found);
}

std::string bytes_of(SecretValue* value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    return std::string(bytes, length);
}

// One item's secret asked of the item: two more round trips than asking the service, but it carries
// the store's own reason when the item can't be read.
KeychainResult<std::string> item_secret(SecretService* service, const char* path) {
    GError* raw = nullptr;
    std::unique_ptr<SecretItem, ObjectUnref> item(
        secret_item_new_for_dbus_path_sync(service, path, SECRET_ITEM_NONE, nullptr, &raw));
    if (item) secret_item_load_secret_sync(item.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    ValuePtr value(secret_item_get_secret(item.get()));
    if (!value)
        return tl::unexpected(KeychainError::other("Couldn't access platform storage: the entry is locked"));
    return bytes_of(value.get());
}

// The one item a search found, or why there is none to read: nothing found, or several.
KeychainResult<std::string> the_one_path(const Paths& unlocked, const Paths& locked) {
    // Unlocked items first, as the item search lists them.
    const std::size_t found = unlocked.size() + locked.size();
    if (found == 0) return tl::unexpected(KeychainError::no_entry());
    if (found > 1) {
        std::string joined;
        for (const Paths* list : {&unlocked, &locked})
            for (std::size_t i = 0; i < list->size(); ++i)
                add_path(joined, (*list)[i]);
        return ambiguous(found, joined);
    }
    return std::string(unlocked.size() == 1 ? unlocked[0] : locked[0]);
}

// The secrets of `paths` in one call, keyed by path. The store leaves out what is still locked.
KeychainResult<TablePtr> secrets_of(SecretService* service, const gchar** paths) {
    GError* raw = nullptr;
    TablePtr secrets(secret_service_get_secrets_for_dbus_paths_sync(service, paths, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    return secrets;
}

// A path's secret out of what secrets_of gave; one the store left out is asked of the item itself,
// which then says why.
KeychainResult<std::string> secret_at(SecretService* service, GHashTable* secrets, const char* path) {
    auto* value = secrets ? static_cast<SecretValue*>(g_hash_table_lookup(secrets, path)) : nullptr;
    if (value == nullptr) return item_secret(service, path);
    return bytes_of(value);
}

// One locked item's secret: unlocked first (whether that worked shows in the secret coming back or
// not; a store that went away meanwhile fails the next call as well).
KeychainResult<std::string> locked_secret(SecretService* service, const std::string& path) {
    const gchar* one[] = {path.c_str(), nullptr};
    Paths opened;
    GError* raw = nullptr;
    secret_service_unlock_dbus_paths_sync(service, one, nullptr, opened.out(), &raw);
    g_clear_error(&raw);
    TablePtr secrets = KEYCHAIN_TRY(secrets_of(service, one));
    return secret_at(service, secrets.get(), path.c_str());
}

// A failed search's error; libsecret should always give one, but a failure must never read as success.
ErrorPtr search_error(GError* raw) {
    return ErrorPtr(raw ? raw : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the search failed"));
}

// Where this process last found each entry, unlocked: object paths only, never a secret. A path may
// have gone stale (another program removed or replaced the item); the search sent with it tells.
class KnownPaths {
public:
    std::optional<std::string> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = paths_.find(key);
        if (it == paths_.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& key, const std::string& path) {
        std::lock_guard lock(mutex_);
        paths_[key] = path;
    }
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        paths_.erase(key);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> paths_;
};

KnownPaths& known_paths() {
    static auto* paths = new KnownPaths;  // never destroyed: reads may run on other threads at exit
    return *paths;
}

// One read's search, and the secret at the path where the entry was found last, asked for together.
struct SearchAndSecret {
    SecretService* service;
    Paths unlocked, locked;
    ErrorPtr error;    // the search's, when it failed
    TablePtr secrets;  // the early call's answer; none when it failed
    int pending = 2;
};

void searched_with_secret(GObject*, GAsyncResult* result, gpointer data) {
    auto& read = *static_cast<SearchAndSecret*>(data);
    GError* raw = nullptr;
    if (!secret_service_search_for_dbus_paths_finish(read.service, result, read.unlocked.out(),
                                                     read.locked.out(), &raw))
        read.error = search_error(raw);
    --read.pending;
}

void secret_came(GObject*, GAsyncResult* result, gpointer data) {
    auto& read = *static_cast<SearchAndSecret*>(data);
    GError* raw = nullptr;
    read.secrets.reset(secret_service_get_secrets_for_dbus_paths_finish(read.service, result, &raw));
    // A stale path fails here; the search says what is there instead.
    g_clear_error(&raw);
    --read.pending;
}

// Both calls on a main context of this read's own (so nothing else this thread runs is dispatched
// meanwhile), waiting for both answers.
void search_with_secret(SearchAndSecret& read, GHashTable* attributes, const std::string& known) {
    const gchar* one[] = {known.c_str(), nullptr};
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    secret_service_search_for_dbus_paths(read.service, schema(), attributes, nullptr, searched_with_secret,
                                         &read);
    secret_service_get_secrets_for_dbus_paths(read.service, one, nullptr, secret_came, &read);
    while (read.pending > 0)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

KeychainResult<std::string> read_bytes(std::string_view service_name, std::string_view account) {
    ServicePtr service = KEYCHAIN_TRY(open_service());
    Name name{std::string(service_name), std::string(account)};
    TablePtr attributes = name.attributes();
    const std::string key = entry_key(name.service, name.account);
    const std::optional<std::string> known = known_paths().find(key);
    SearchAndSecret read{service.get(), {}, {}, {}, {}};
    if (known) {
        search_with_secret(read, attributes.get(), *known);
    } else {
        GError* raw = nullptr;
        if (!secret_service_search_for_dbus_paths_sync(service.get(), schema(), attributes.get(), nullptr,
                                                       read.unlocked.out(), read.locked.out(), &raw))
            read.error = search_error(raw);
    }
    if (read.error) {
        known_paths().forget(key);
        return failure(read.error.get());
    }
    auto found = the_one_path(read.unlocked, read.locked);
    if (!found || read.locked.size() == 1) known_paths().forget(key);
    const std::string path = KEYCHAIN_TRY(std::move(found));
    if (read.locked.size() == 1) return locked_secret(service.get(), path);
    known_paths().set(key, path);
    if (known == path && read.secrets) {
        if (auto* value = static_cast<SecretValue*>(g_hash_table_lookup(read.secrets.get(), path.c_str())))
            return bytes_of(value);
    }
    const gchar* one[] = {path.c_str(), nullptr};
    TablePtr secrets = KEYCHAIN_TRY(secrets_of(service.get(), one));
    return secret_at(service.get(), secrets.get(), path.c_str());
}

// One entry's search among several sent together: what it found once its answer is in.
struct Search {
    Name name;
    TablePtr attributes;
    Paths unlocked, locked;
    ErrorPtr error;
    bool done = false;
};

struct Searches {
    SecretService* service;
    std::vector<std::unique_ptr<Search>> all;
    std::size_t answered = 0;
};

struct Answer {
    Searches* searches;
    Search* search;
};

void search_answered(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    Search& s = *answer->search;
    GError* raw = nullptr;
    if (!secret_service_search_for_dbus_paths_finish(answer->searches->service, result, s.unlocked.out(),
                                                     s.locked.out(), &raw))
        s.error = search_error(raw);
    s.done = true;
    ++answer->searches->answered;
}

// Sends every search at once on a main context of this call's own (so nothing else this thread
// runs is dispatched meanwhile) and waits for all their answers.
void search_all(Searches& searches) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (auto& s : searches.all) {
        s->attributes = s->name.attributes();
        secret_service_search_for_dbus_paths(searches.service, schema(), s->attributes.get(), nullptr,
                                             search_answered, new Answer{&searches, s.get()});
    }
    while (searches.answered < searches.all.size())
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

KeychainResult<void> store_bytes(std::string_view service_name, std::string_view account,
                                 std::string_view bytes, const char* content_type) {
    ServicePtr service = KEYCHAIN_TRY(open_service());
    Name name{std::string(service_name), std::string(account)};
    Items items = KEYCHAIN_TRY(search(service.get(), name));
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

KeychainResult<void> delete_bytes(std::string_view service_name, std::string_view account) {
    ServicePtr service = KEYCHAIN_TRY(open_service());
    Name name{std::string(service_name), std::string(account)};
    Items items = KEYCHAIN_TRY(search(service.get(), name));
    if (items.size() == 0) return {};
    if (items.size() > 1) return ambiguous(items);
    GError* raw = nullptr;
    secret_item_delete_sync(items.first(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    return {};
}

// Every write drops what this process remembers of the entry, whatever the store answered: it may
// have changed the entry before it failed.
KeychainResult<void> write_bytes(std::string_view service, std::string_view account, std::string_view bytes,
                                 const char* content_type) {
    KeychainResult<void> written = store_bytes(service, account, bytes, content_type);
    recent_secrets().drop(service, account);
    return written;
}

}  // namespace

KeychainResult<std::string> read_secret(std::string_view service, std::string_view account) {
    std::string bytes = KEYCHAIN_TRY(read_bytes(service, account));
    // Read as bytes and checked here: the text lookup of libsecret would stop at a NUL and pass
    // invalid UTF-8 through unnoticed.
    if (!utf8::is_valid(bytes)) return tl::unexpected(KeychainError::other(std::string(kNotTextText)));
    return bytes;
}

KeychainResult<std::string> read_secret_raw(std::string_view service, std::string_view account) {
    return read_bytes(service, account);
}

KeychainResult<std::string> read_secret_recent(std::string_view service, std::string_view account,
                                               bool text) {
    RecentSecrets& recent = recent_secrets();
    std::optional<std::optional<std::string>> held = recent.find(service, account);
    if (!held) {
        const RecentSecrets::Ticket ticket = recent.ticket();
        KeychainResult<std::string> read = read_bytes(service, account);
        if (!read && read.error().kind != KeychainError::Kind::NoEntry) return read;
        recent.keep(ticket, service, account,
                    read ? std::optional<std::string_view>(*read) : std::optional<std::string_view>());
        held.emplace(read ? std::optional<std::string>(std::move(*read)) : std::nullopt);
    }
    if (!*held) return tl::unexpected(KeychainError::no_entry());
    if (text && !utf8::is_valid(**held))
        return tl::unexpected(KeychainError::other(std::string(kNotTextText)));
    return std::move(**held);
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

KeychainResult<void> delete_secret(std::string_view service, std::string_view account) {
    KeychainResult<void> deleted = delete_bytes(service, account);
    recent_secrets().drop(service, account);
    return deleted;
}

std::vector<KeychainResult<std::string>> read_secrets(std::string_view service_name,
                                                      std::span<const Wanted> wanted) {
    std::vector<KeychainResult<std::string>> out;
    out.reserve(wanted.size());
    auto opened = open_service();
    if (!opened) {
        for (std::size_t i = 0; i < wanted.size(); ++i)
            out.push_back(tl::unexpected(opened.error()));
        return out;
    }
    ServicePtr service = std::move(*opened);
    Searches searches{service.get(), {}, 0};
    for (const Wanted& w : wanted) {
        searches.all.push_back(std::make_unique<Search>());
        searches.all.back()->name = Name{std::string(service_name), std::string(w.account)};
    }
    search_all(searches);

    // Each entry's one item; the unlocked ones are read together, in one call.
    std::vector<KeychainResult<std::string>> paths;
    std::vector<const gchar*> unlocked;
    for (const auto& s : searches.all) {
        if (s->error) {
            paths.push_back(failure(s->error.get()));
            continue;
        }
        paths.push_back(the_one_path(s->unlocked, s->locked));
        if (paths.back() && s->locked.size() == 0) unlocked.push_back(paths.back()->c_str());
    }
    TablePtr secrets;
    KeychainResult<void> batch;
    if (!unlocked.empty()) {
        unlocked.push_back(nullptr);
        auto read = secrets_of(service.get(), unlocked.data());
        if (read)
            secrets = std::move(*read);
        else
            batch = tl::unexpected(read.error());
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const Search& s = *searches.all[i];
        KeychainResult<std::string> bytes = std::move(paths[i]);
        if (bytes && s.locked.size() == 1)
            bytes = locked_secret(service.get(), *bytes);
        else if (bytes && !batch)
            bytes = tl::unexpected(batch.error());
        else if (bytes)
            bytes = secret_at(service.get(), secrets.get(), bytes->c_str());
        if (bytes && wanted[i].text && !utf8::is_valid(*bytes))
            bytes = tl::unexpected(KeychainError::other(std::string(kNotTextText)));
        out.push_back(std::move(bytes));
    }
    return out;
}

std::string error_text(const KeychainError& error) {
    if (error.kind == KeychainError::Kind::NoEntry) return std::string(kNoEntryText);
    return error.text;
}

}  // namespace velmoran::keychain
