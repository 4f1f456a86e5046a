// connections.h: the user's cloud provider connections and the `cloud` state that holds them.
//
// A connection names a provider kind, a display name and the kind's settings; its key lives apart, in
// the system's credential store, and only a `hasKey` flag ever reaches the frontend. Five connections
// are built in and never stored (openai, anthropic, gemini, openrouter, hosted); the others are kept in
// the settings key "cloud.connections" as one JSON array. The same state carries the one HTTP client of
// all provider traffic and the Vertex access-token cache.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "base/error.h"
#include "cloud/google.h"
#include "framework/clock.h"
#include "http/client.h"
#include "json/record.h"
#include "json/value.h"
#include "keychain/keychain.h"
#include "store/store.h"

namespace velmoran::cloud {

// ---- kinds and records -----------------------------------------------------------------------------

// The order is the value's number.
enum class Kind : std::uint8_t {
    OpenAi,
    Anthropic,
    Gemini,
    OpenRouter,
    Custom,
    Azure,
    Bedrock,
    Vertex,
    Hosted
};
inline constexpr Kind kAllKinds[] = {Kind::OpenAi,     Kind::Anthropic, Kind::Gemini,
                                     Kind::OpenRouter, Kind::Custom,    Kind::Azure,
                                     Kind::Bedrock,    Kind::Vertex,    Kind::Hosted};
// The connections that exist without being stored, in the order the frontend lists them.
inline constexpr Kind kBuiltinKinds[] = {Kind::OpenAi, Kind::Anthropic, Kind::Gemini, Kind::OpenRouter,
                                         Kind::Hosted};

std::string_view json_name(Kind kind);     // "openai", ...
std::string_view display_name(Kind kind);  // "OpenAI", ...
bool is_builtin(Kind kind);
// The kinds whose records are never kept in the list: the built-in API-key kinds (hosted is built in
// too, but a stored hosted record is kept, as every kind that is not one of these four).
bool is_dropped_when_stored(Kind kind);

struct Settings {
    std::string base_url;        // custom, azure
    std::string region;          // bedrock: the AWS region; vertex: the location
    std::string bedrock_auth;    // "accessKey" or "apiKey"
    std::string access_key_id;   // bedrock with "accessKey"
    std::string project_id;      // vertex
    std::string client_email;    // vertex
    std::string private_key_id;  // vertex, may be empty
    std::vector<std::string> models;
    bool operator==(const Settings&) const = default;
};

struct Connection {
    std::string id;
    Kind kind = Kind::Custom;
    std::string name;
    Settings settings;
    bool operator==(const Connection&) const = default;
};

// The frontend's form: the connection's members in declared order, then `hasKey`.
struct ConnectionWithKey {
    std::string id;
    Kind kind = Kind::Custom;
    std::string name;
    Settings settings;
    bool has_key = false;
    bool operator==(const ConnectionWithKey&) const = default;
};
ConnectionWithKey with_key(Connection connection, bool has_key);

// The built-in connection of a built-in kind: the kind's name as id, its display name, empty settings.
Connection builtin_connection(Kind kind);

// The stored object of one connection: {"id","kind","name","settings"}, every object's keys in
// ascending byte order.
json::Value stored_value(const Connection& connection);

// ---- keys ------------------------------------------------------------------------------------------

// The credential-store entry of a connection's key: "provider:{kind}" for the four built-in API-key
// kinds, "connection:{id}" for custom, azure, bedrock and vertex; none for hosted, whose key is the
// account's device token.
std::optional<std::string> key_entry(const Connection& connection);

// Where keys are kept. The system's credential store in the app; tests wrap it to count the reads
// and to fail on request.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The entry's bytes; none when it is missing or can't be read, since a key that can't be read is no
    // key. A text entry must also be UTF-8.
    virtual std::optional<std::string> read(std::string_view entry, bool text) = 0;
    // Writes a text entry (the bytes already checked as UTF-8) or a raw one.
    virtual keychain::KeychainResult<void> write(std::string_view entry, std::string_view bytes,
                                                 bool text) = 0;
    // Several entries at once, each as read() gives it, in the order asked; the system's store asks
    // for them together.
    struct Entry {
        std::string_view entry;
        bool text = true;
    };
    virtual std::vector<std::optional<std::string>> read_all(std::span<const Entry> entries) {
        std::vector<std::optional<std::string>> out;
        out.reserve(entries.size());
        for (const Entry& e : entries)
            out.push_back(read(e.entry, e.text));
        return out;
    }
    // Deleting an entry that isn't there succeeds.
    virtual keychain::KeychainResult<void> remove(std::string_view entry) = 0;
    // Whether the store is locked, so that a key it holds reads as none. Asked only once a chat has
    // failed for want of a key, to tell the user why.
    virtual bool locked() { return false; }
};

// The system's credential store under `service` (the app identifier).
std::shared_ptr<KeyStore> system_key_store(std::string service);

// ---- the state -------------------------------------------------------------------------------------

// A chat answer is read as it arrives, so a reader this far behind is only ever the frontend or a
// pipe being slower than the provider for a moment: pausing the transfer there keeps a long answer's
// memory to a few chunks rather than the client's general allowance.
inline constexpr std::size_t kMaxUnreadAnswerBytes = 1u << 20;

inline http::ClientOptions provider_client_options() {
    http::ClientOptions options;
    options.max_buffered_bytes = kMaxUnreadAnswerBytes;
    return options;
}

// How provider requests leave. The defaults are the app's; tests shorten the limits, trust their own CA
// and pin the providers' real host names to loopback fakes.
struct CloudOptions {
    // "Velmoran (desktop assistant)", 20 s to connect, 300 s of silence.
    http::ClientOptions client = provider_client_options();
    // The whole of a request without a body (model lists); a chat has no overall limit.
    http::Millis bodyless_limit = std::chrono::seconds(30);
    std::vector<http::HostPin> pins;  // added to every provider request
    google::TokenExchange token_exchange;
    account::Website website;
    std::shared_ptr<KeyStore> keys;           // none: the system's store for website.service
    const framework::Clock* clock = nullptr;  // outlives the state; none: the system clock
};

// The managed state "cloud".
class Cloud {
public:
    // `Cloud::new`: the stored connections read from `stored` (the text of "cloud.connections", if any).
    // Fails only when the HTTP client can't be built, with a text that begins with "http client".
    static Result<std::shared_ptr<Cloud>> create(std::optional<std::string_view> stored,
                                                 CloudOptions options = {});

    // A copy of the stored connections, in list order.
    std::vector<Connection> list() const;
    // A copy of the stored connection with that id.
    std::optional<Connection> find(std::string_view id) const;
    // Replaces the connection with the same id, or appends it.
    void put(Connection connection);
    // Removes every connection with that id.
    void remove(std::string_view id);
    // The stored elements that did not read as a connection, written back after the connections.
    const std::vector<json::Value>& kept_entries() const { return kept_entries_; }

    http::Client& client() const { return *client_; }
    google::TokenCache& google_tokens() { return google_tokens_; }
    KeyStore& keys() const { return *options_.keys; }
    const framework::Clock& clock() const { return *options_.clock; }
    const CloudOptions& options() const { return options_; }

    Cloud(std::vector<Connection> connections, std::vector<json::Value> kept,
          std::shared_ptr<http::Client> client, CloudOptions options);

private:
    // Held only to copy, search, change or serialise the list; never across a keychain call, a
    // request or an await. A holder that failed leaves no half-changed list behind (every change is a
    // single vector operation), so there is no poisoned state to refuse.
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    const std::vector<json::Value> kept_entries_;
    std::shared_ptr<http::Client> client_;
    google::TokenCache google_tokens_;
    CloudOptions options_;
};

inline constexpr std::string_view kConnectionsKey = "cloud.connections";

// The state as start-up builds it: "cloud.connections" read under the store's lock. A poisoned lock,
// an engine error and an absent or unreadable text all give empty lists.
Result<std::shared_ptr<Cloud>> load_connections(store::Db& db, CloudOptions options = {});

// The stored form: the connections' objects, then the kept entries, as one compact array.
std::string stored_list_json(const Cloud& cloud);

// Writes the stored form to "cloud.connections": "storage is unavailable" on a poisoned lock, the
// engine's own text when the write fails.
Result<void> save_connections(store::Db& db, const Cloud& cloud);

inline constexpr std::string_view kNoSuchConnectionText = "That cloud connection no longer exists.";

// A built-in connection by its kind's name, or a copy of the stored one.
Result<Connection> connection(const Cloud& cloud, std::string_view id);

// The connection's key; none when it has none, when it is empty and when the store fails.
std::optional<std::string> read_key(const Cloud& cloud, const Connection& connection);

// Stores the key (bytes for vertex, text for the other kinds).
Result<void> save_key(const Cloud& cloud, const Connection& connection, std::string_view bytes);

// The five built-in connections in their order, then the stored ones, each with `hasKey` from
// read_key (one credential-store read per connection).
std::vector<ConnectionWithKey> cloud_connections(const Cloud& cloud);

// Removes the connection's key ("hosted" has none: nothing happens) and, for custom, azure, bedrock
// and vertex, the connection itself from the list. A built-in connection stays, keyless. The list is
// not saved here. Fails with "Could not remove the key: {e}", changing nothing.
Result<void> cloud_connection_delete(Cloud& cloud, std::string_view id);

// ---- model names -------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxModelNameBytes = 200;
// How much of a refused name the message quotes.
inline constexpr std::size_t kQuotedNameCharacters = 60;

// 1 to 200 bytes, no white space and no control character; for bedrock and vertex also no "/" and
// no "..", since the name becomes part of the address path there.
Result<void> check_model_name(Kind kind, std::string_view name);

}  // namespace velmoran::cloud

template <>
struct velmoran::json::Describe<velmoran::cloud::Kind> {
    using K = velmoran::cloud::Kind;
    static constexpr auto enumeration = json::enumeration<K>(
        "Kind", json::unit("openai", K::OpenAi), json::unit("anthropic", K::Anthropic),
        json::unit("gemini", K::Gemini), json::unit("openrouter", K::OpenRouter),
        json::unit("custom", K::Custom), json::unit("azure", K::Azure), json::unit("bedrock", K::Bedrock),
        json::unit("vertex", K::Vertex), json::unit("hosted", K::Hosted));
};

template <>
struct velmoran::json::Describe<velmoran::cloud::Settings> {
    using T = velmoran::cloud::Settings;
    static constexpr auto record = json::record<T>(
        "Settings", json::defaulted("baseUrl", &T::base_url), json::defaulted("region", &T::region),
        json::defaulted("bedrockAuth", &T::bedrock_auth), json::defaulted("accessKeyId", &T::access_key_id),
        json::defaulted("projectId", &T::project_id), json::defaulted("clientEmail", &T::client_email),
        json::defaulted("privateKeyId", &T::private_key_id), json::defaulted("models", &T::models));
};

template <>
struct velmoran::json::Describe<velmoran::cloud::Connection> {
    using T = velmoran::cloud::Connection;
    static constexpr auto record =
        json::record<T>("Connection", json::defaulted("id", &T::id), json::field("kind", &T::kind),
                        json::defaulted("name", &T::name), json::defaulted("settings", &T::settings));
};

template <>
struct velmoran::json::Describe<velmoran::cloud::ConnectionWithKey> {
    using T = velmoran::cloud::ConnectionWithKey;
    static constexpr auto record =
        json::record<T>("ConnectionWithKey", json::field("id", &T::id), json::field("kind", &T::kind),
                        json::field("name", &T::name), json::field("settings", &T::settings),
                        json::field("hasKey", &T::has_key));
};
