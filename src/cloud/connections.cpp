/*
 * Keeps the list of provider connections in memory, moves it to and from one JSON setting, and
 * maps each connection to the key-store entry that holds its key. At start-up the text goes from
 * load_connections through Cloud::create to read_stored; save_connections sends it back through
 * stored_list_json. Lookups by id go through connection(), which tries the built-in names before
 * the mutex-guarded list. Cloud::put and Cloud::remove change memory alone, so a change lasts past
 * a restart only if save_connections follows it.
 */
#include "cloud/connections.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "json/reader.h"

namespace velmoran::cloud {

namespace {

struct KindInfo {
    std::string_view json;
    std::string_view display;
};

// Indexed by the number of the Kind, so the rows must stand in the enum's order: Kind::Azure is 5
// and picks the sixth row, "azure". The first column must also match the names in Describe<Kind>,
// since stored_value writes a kind from this table and read_stored reads it back through that
// description.
constexpr KindInfo kKinds[] = {
    {"openai", "OpenAI"},         {"anthropic", "Anthropic"},      {"gemini", "Google Gemini"},
    {"openrouter", "OpenRouter"}, {"custom", "OpenAI-compatible"}, {"azure", "Azure OpenAI"},
    {"bedrock", "AWS Bedrock"},   {"vertex", "Google Vertex AI"},  {"hosted", "Hosted models"},
};

const KindInfo& info(Kind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

json::Value string_list(const std::vector<std::string>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.emplace_back(item);
    return json::Value(std::move(out));
}

// The member names must match those in Describe<Settings>, by which read_stored reads them back. A
// new setting has to be added in both places, or it is gone after the next save and restart.
json::Value stored_settings(const Settings& s) {
    return json::Value(json::Object{
        {"accessKeyId", s.access_key_id},
        {"baseUrl", s.base_url},
        {"bedrockAuth", s.bedrock_auth},
        {"clientEmail", s.client_email},
        {"models", string_list(s.models)},
        {"privateKeyId", s.private_key_id},
        {"projectId", s.project_id},
        {"region", s.region},
    });
}

// Splits the stored array into readable connections and the elements kept as they are.
void read_stored(std::string_view text, std::vector<Connection>& connections,
                 std::vector<json::Value>& kept) {
    if (text.empty()) return;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return;
    for (json::Value& element : parsed->as_array()) {
        auto read = json::from_value<Connection>(element);
        if (!read) {
            // An element that doesn't read, such as one with an unknown kind, is kept whole so
            // that the next save writes it back. It moves behind the connections on the way: A,
            // unknown, B is saved as A, B, unknown.
            kept.push_back(std::move(element));
            continue;
        }
        // Built-in API-key connections exist without a record; an old record of one is let go here and
        // vanishes from the stored text at the next save.
        if (is_dropped_when_stored(read->kind)) continue;
        connections.push_back(std::move(*read));
    }
}

// Decodes one character; an ill-formed byte gives a negative code point.
UChar32 next_character(std::string_view text, std::int32_t& at) {
    // U8_NEXT moves `at` past at least one byte even when the bytes are ill-formed, so the loops
    // that call this come to an end. `at` must be below the text's size on entry.
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()),
            c);
    return c;
}

bool is_control(UChar32 c) {
    return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

std::string quoted_start(std::string_view name) {
    // Counts characters but cuts by bytes, so the quote can't end inside a character: sixty
    // two-byte letters leave `at` at 120, and 120 bytes are quoted. An ill-formed sequence counts
    // as one character.
    std::int32_t at = 0;
    for (std::size_t count = 0; count < kQuotedNameCharacters && at < static_cast<std::int32_t>(name.size());
         ++count)
        next_character(name, at);
    return fmt::format("\"{}\" isn't a model name the app can use.",
                       name.substr(0, static_cast<std::size_t>(at)));
}

}  // namespace

std::string_view json_name(Kind kind) {
    return info(kind).json;
}

std::string_view display_name(Kind kind) {
    return info(kind).display;
}

bool is_builtin(Kind kind) {
    return is_dropped_when_stored(kind) || kind == Kind::Hosted;
}

bool is_dropped_when_stored(Kind kind) {
    return kind == Kind::OpenAi || kind == Kind::Anthropic || kind == Kind::Gemini ||
           kind == Kind::OpenRouter;
}

ConnectionWithKey with_key(Connection connection, bool has_key) {
    return ConnectionWithKey{std::move(connection.id), connection.kind, std::move(connection.name),
                             std::move(connection.settings), has_key};
}

Connection builtin_connection(Kind kind) {
    return Connection{std::string(json_name(kind)), kind, std::string(display_name(kind)), {}};
}

json::Value stored_value(const Connection& connection) {
    return json::Value(json::Object{
        {"id", connection.id},
        {"kind", std::string(json_name(connection.kind))},
        {"name", connection.name},
        {"settings", stored_settings(connection.settings)},
    });
}

std::optional<std::string> key_entry(const Connection& connection) {
    // A built-in kind has a single connection, so its kind is enough to name the entry. The others
    // may exist several times and go by id: a custom connection with id "a1" uses "connection:a1".
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (connection.kind) {
        case Kind::OpenAi:
        case Kind::Anthropic:
        case Kind::Gemini:
        case Kind::OpenRouter:
            return fmt::format("provider:{}", json_name(connection.kind));
        case Kind::Custom:
        case Kind::Azure:
        case Kind::Bedrock:
        case Kind::Vertex:
            return fmt::format("connection:{}", connection.id);
        case Kind::Hosted:
            return std::nullopt;
    }
    return std::nullopt;
}

// ---- the state -------------------------------------------------------------------------------------

Cloud::Cloud(std::vector<Connection> connections, std::vector<json::Value> kept,
             std::shared_ptr<http::Client> client, CloudOptions options)
    : connections_(std::move(connections)),
      kept_entries_(std::move(kept)),
      client_(std::move(client)),
      options_(std::move(options)) {}

Result<std::shared_ptr<Cloud>> Cloud::create(std::optional<std::string_view> stored, CloudOptions options) {
    std::vector<Connection> connections;
    std::vector<json::Value> kept;
    if (stored) read_stored(*stored, connections, kept);

    auto client = http::Client::create(options.client);
    if (!client) return fail(client.error().wrapped("http client"));
    // Cloud::keys() and Cloud::clock() dereference these pointers without a check, so both must be
    // set before the state is built.
    if (!options.keys) options.keys = system_key_store(options.website.service);
    // Static because the state keeps just a raw pointer to the clock and would outlive a local
    // one.
    static const framework::SystemClock system_clock;
    if (!options.clock) options.clock = &system_clock;
    return std::make_shared<Cloud>(std::move(connections), std::move(kept), std::move(*client),
                                   std::move(options));
}

std::vector<Connection> Cloud::list() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released, so a caller can walk it, or wait on the key
    // store, while other threads change the list.
    return connections_;
}

std::optional<Connection> Cloud::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_)
        if (c.id == id) return c;
    return std::nullopt;
}

void Cloud::put(Connection connection) {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
        if (c.id == connection.id) {
            // Assigned in place, so an edited connection keeps its position in the list.
            c = std::move(connection);
            return;
        }
    }
    connections_.push_back(std::move(connection));
}

void Cloud::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [&](const Connection& c) { return c.id == id; });
}

Result<std::shared_ptr<Cloud>> load_connections(store::Db& db, CloudOptions options) {
    // A poisoned lock and an engine error both count as nothing stored: the user loses no more than the
    // list, and the app still starts.
    auto read = db.with([](store::Connection& c) { return store::get_setting(c, kConnectionsKey); });
    std::optional<std::string> stored;
    // Two results are nested here: the outer one says whether the store could be used at all, the
    // inner one whether the query worked.
    if (read && *read) stored = std::move(**read);
    return Cloud::create(stored, std::move(options));
}

std::string stored_list_json(const Cloud& cloud) {
    json::Array items;
    for (const auto& c : cloud.list())
        items.push_back(stored_value(c));
    // The kept entries are const from construction on, so they are read without the mutex.
    for (const auto& entry : cloud.kept_entries())
        items.push_back(entry);
    return json::to_text(json::Value(std::move(items)));
}

Result<void> save_connections(store::Db& db, const Cloud& cloud) {
    // The list is turned into text inside the callback, under the store's lock, so of two
    // overlapping saves the later one writes the newer list. It also means Cloud's mutex is taken
    // while the store's lock is held; taking them the other way round elsewhere could deadlock.
    auto saved = db.with([&](store::Connection& c) {
        return store::put_setting(c, kConnectionsKey, stored_list_json(cloud));
    });
    if (!saved) return fail(std::move(saved.error()));
    return std::move(*saved);
}

Result<Connection> connection(const Cloud& cloud, std::string_view id) {
    // Built-in names win: a stored connection whose id is "openai" or "hosted" can't be reached
    // through this function.
    for (Kind kind : kBuiltinKinds)
        if (id == json_name(kind)) return builtin_connection(kind);
    if (auto found = cloud.find(id)) return std::move(*found);
    return fail(std::string(kNoSuchConnectionText));
}

namespace {

// The hosted models' key is the account's device token, read as the account client reads it; its
// failure texts don't matter here, since a key that can't be read is simply no key.
std::string key_entry_or_token(const Connection& connection) {
    return key_entry(connection).value_or(std::string(account::kDeviceTokenEntry));
}

// Treats an empty key as no key, for read_key and cloud_connections alike, so the `hasKey` flag
// agrees with what a request would find.
std::optional<std::string> usable_key(std::optional<std::string> key) {
    if (key && key->empty()) key.reset();
    return key;
}

}  // namespace

std::optional<std::string> read_key(const Cloud& cloud, const Connection& connection) {
    // A Vertex key is raw bytes. Asked for as text it would have to be UTF-8, and would read as
    // missing when it isn't.
    return usable_key(cloud.keys().read(key_entry_or_token(connection), connection.kind != Kind::Vertex));
}

Result<void> save_key(const Cloud& cloud, const Connection& connection, std::string_view bytes) {
    auto entry = key_entry(connection);
    // The hosted models' key is the account's device token, which only the sign-in stores.
    if (!entry) return fail("Hosted models come with your account: sign in on the Account page.");
    const bool text = connection.kind != Kind::Vertex;
    if (text && !utf8::is_valid(bytes)) return fail("That key isn't text.");
    if (auto written = cloud.keys().write(*entry, bytes, text); !written)
        return fail("Could not save the key in the system keychain: {}",
                    keychain::error_text(written.error()));
    return {};
}

std::vector<ConnectionWithKey> cloud_connections(const Cloud& cloud) {
    std::vector<Connection> all;
    for (Kind kind : kBuiltinKinds)
        all.push_back(builtin_connection(kind));
    for (auto& stored : cloud.list())
        all.push_back(std::move(stored));
    // Every key in one go: the list waits for the store about as long as for one key.
    std::vector<std::string> names;
    names.reserve(all.size());
    for (const auto& c : all)
        names.push_back(key_entry_or_token(c));
    // The entries hold views into `names`, so that vector must be complete before this point and
    // stay untouched until read_all returns.
    std::vector<KeyStore::Entry> entries;
    entries.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        entries.push_back({names[i], all[i].kind != Kind::Vertex});
    std::vector<std::optional<std::string>> keys = cloud.keys().read_all(entries);
    std::vector<ConnectionWithKey> out;
    out.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Just the presence of the key goes on to the frontend's form; the key itself is dropped
        // here. If the store gives back fewer results than asked, the remaining connections show
        // as keyless.
        const bool has_key = i < keys.size() && usable_key(std::move(keys[i])).has_value();
        out.push_back(with_key(std::move(all[i]), has_key));
    }
    return out;
}

Result<void> cloud_connection_delete(Cloud& cloud, std::string_view id) {
    Connection found = TRY(connection(cloud, id));
    auto entry = key_entry(found);
    if (!entry) return {};
    // The key goes first. Were the connection removed before it and this step then failed, the key
    // would stay in the store with no connection left to delete it through.
    if (auto removed = cloud.keys().remove(*entry); !removed)
        return fail("Could not remove the key: {}", keychain::error_text(removed.error()));
    if (!is_builtin(found.kind)) cloud.remove(found.id);
    return {};
}

Result<void> check_model_name(Kind kind, std::string_view name) {
    const bool path_segment = kind == Kind::Bedrock || kind == Kind::Vertex;
    // The size is tested before the loop, which then doesn't run at all for a longer name, so the
    // casts to 32 bits below can't cut anything off.
    bool usable = !name.empty() && name.size() <= kMaxModelNameBytes;
    for (std::int32_t at = 0; usable && at < static_cast<std::int32_t>(name.size());) {
        const UChar32 c = next_character(name, at);
        // A negative code point means ill-formed UTF-8. White space is Unicode's, so a no-break
        // space (U+00A0) is refused as well as a plain one.
        if (c < 0 || is_control(c) || u_isUWhiteSpace(c)) usable = false;
    }
    // "org/model" passes for OpenRouter but not for Bedrock, where the slash would split the path.
    // Two dots are refused anywhere in the name, so "a..b" fails there too.
    if (usable && path_segment)
        usable = name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
    if (!usable) return fail(quoted_start(name));
    return {};
}

}  // namespace velmoran::cloud
