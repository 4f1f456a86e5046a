// store.h: the main store, velmoran.db. One SQLite connection behind one lock, the schema's migration
// steps, and the operations on conversations, messages, settings, memories and project rows.
//
// Operations on `Db` take its lock for all of their statements and answer with the two texts every
// store operation shares: "storage is unavailable" once the lock is poisoned, and "storage error: {e}"
// with the engine's own description when SQLite fails. Operations on a `Connection` (the settings
// reads and writes other subsystems run under the lock themselves) give the engine's text alone.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "framework/clock.h"
#include "json/record.h"

namespace velmoran::store {

// The schema version that the migration steps end at.
inline constexpr int kSchemaVersion = 9;
inline constexpr std::string_view kFileName = "velmoran.db";
// Other processes (a second tool, the sqlite3 shell) may hold the file briefly; within the app the
// lock serialises every statement, so the wait only ever covers them.
inline constexpr int kBusyTimeoutMs = 5000;

inline constexpr std::string_view kUnavailableText = "storage is unavailable";
// The engine has no text for "a read-back found nothing"; this is the one the operations give.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// ---- the connection ------------------------------------------------------------------------------

class Connection;

// A prepared statement taken from the connection's cache; reset and unbound when it goes away, so the
// next user starts clean. Bind and step failures carry the engine's text.
class Statement {
public:
    Statement(Statement&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)),
          stmt_(std::exchange(other.stmt_, nullptr)),
          error_(std::move(other.error_)),
          owned_(other.owned_) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bind(int index, std::nullopt_t);
    Statement& bind(int index, double value);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bind_blob(int index, std::string_view bytes);

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done; for statements that give no rows.
    Result<void> run();
    // Makes a stepped statement ready to be bound and run again (the bindings are kept until rebound).
    void reset();

    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    double f64(int column) const;
    std::string blob(int column) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int column) const;
    int column_count() const;

    // Strict reads for columns the schema declares NOT NULL: a NULL (or, for an integer, a value of
    // another storage class) fails instead of reading as 0 or "", so a damaged row is never passed on
    // as a plausible one.
    Result<std::int64_t> required_int64(int column) const;
    Result<std::string> required_text(int column) const;
    Result<bool> required_bool(int column) const;

private:
    friend class Connection;
    std::string column_type_error(int column) const;
    Statement(Connection* connection, sqlite3_stmt* stmt) : connection_(connection), stmt_(stmt) {}
    void note_bind(int rc);

    Connection* connection_;
    sqlite3_stmt* stmt_;
    std::string error_;   // the first bind failure, reported by step
    bool owned_ = false;  // made by prepare_once: finalized, not kept, when it goes away
};

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle) : handle_(handle) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return handle_; }
    bool is_open() const { return handle_ != nullptr; }

    // Runs statements without parameters, one after another, as one batch.
    Result<void> execute_batch(const char* sql);
    // The statement for `sql`, prepared once and kept for the connection's life.
    Result<Statement> prepare(const char* sql);
    // A statement whose text is built at run time (generated table and column names), prepared for
    // this one use and finalized when it goes away: the cache above is keyed by the literal's address.
    Result<Statement> prepare_once(std::string_view sql);
    // The engine's description of the connection's last failure.
    std::string last_error() const;
    // Rows changed by the last statement that finished.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

    // Runs `f` inside "BEGIN DEFERRED" ... "COMMIT"; any failure rolls the whole transaction back.
    template <class F>
    auto transaction(F&& f) -> decltype(f()) {
        return transaction_from("BEGIN DEFERRED", std::forward<F>(f));
    }

    // The same, but the file's write lock is taken at the start ("BEGIN IMMEDIATE"), so what `f` reads
    // cannot be changed by another process before `f` writes.
    template <class F>
    auto immediate_transaction(F&& f) -> decltype(f()) {
        return transaction_from("BEGIN IMMEDIATE", std::forward<F>(f));
    }

private:
    friend class Statement;
    void rollback();
    void close();

    template <class F>
    auto transaction_from(const char* begin, F&& f) -> decltype(f()) {
        if (auto begun = execute_batch(begin); !begun) return tl::make_unexpected(begun.error());
        auto outcome = f();
        if (outcome) {
            auto committed = execute_batch("COMMIT");
            if (committed) return outcome;
            outcome = tl::make_unexpected(committed.error());
        }
        rollback();
        return outcome;
    }

    sqlite3* handle_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by the statement's literal
};

// Opens (creating when missing) a file read-write with URI names and without SQLite's own mutex (the
// owner's lock serialises every use), waits kBusyTimeoutMs for other processes' locks, and turns on
// foreign keys and the write-ahead log. Both pragmas belong to the connection, so they run every time.
Result<Connection> open_connection(const std::filesystem::path& path);

// The file's `user_version`, as stored (signed).
Result<std::int64_t> user_version(Connection& connection);

// Brings a file up to `steps.size()`: step k (from 1) is `steps[k - 1]`. Each step runs in its own
// transaction that takes the file's write lock first and reads the version again inside it, so two
// processes opening one file never run a step twice. `before_step`, when given, may look at the file
// under that lock and set the version itself (it then gives false, and the version is read again). A
// version that, taken as unsigned, is at or past the last step (a newer build's file, or a negative
// one) is left alone. The error is the engine's text of the first failure; committed steps stay.
using BeforeStep = Result<bool> (*)(Connection& connection, std::int64_t version);
Result<void> run_migration_steps(Connection& connection, std::span<const char* const> steps,
                                 BeforeStep before_step = nullptr);

// Milliseconds since the Unix epoch on `clock`; 0 when it reads earlier than 1970.
std::int64_t now_ms(const framework::Clock& clock);

// Opens (creating when missing) the store file, turns on foreign keys and the write-ahead log, and runs
// the migration steps still missing, each in its own transaction that holds the file's write lock and
// reads the version again inside it, so two processes opening one file never run a step twice. A file
// whose version is behind its tables (as a racing opener of older builds could leave it) is set forward
// to the version its tables show; one whose tables match no version is refused and left untouched. A
// file from a newer build (a higher version) is left as it is. A current file's memory index is merged
// into one segment when writes have split it (not waiting for another process's write lock; a failure
// there is logged, not returned). The error is the engine's text of the first failure.
Result<Connection> open_database(const std::filesystem::path& path);

// The file's schema version.
Result<int> schema_version(Connection& connection);

// ---- the lock --------------------------------------------------------------------------------------

// The managed state `db`: the one connection for the whole run behind a blocking lock, and the clock
// that stamps its rows.
class Db {
public:
    Db(Connection connection, const framework::Clock& clock)
        : guarded_(std::move(connection)), clock_(&clock) {}

    // Runs `f(Connection&)`, which gives Result<R> with the engine's text, under the lock. A poisoned
    // lock gives "storage is unavailable" without calling it; a failure of `f` becomes
    // "storage error: {e}".
    template <class F>
    auto run(F&& f) -> std::invoke_result_t<F, Connection&> {
        auto locked = guarded_.lock();
        if (!locked) return tl::make_unexpected(Error(std::string(kUnavailableText)));
        auto outcome = f(**locked);
        if (!outcome)
            return tl::make_unexpected(Error(fmt::format("storage error: {}", outcome.error().message)));
        return outcome;
    }

    // Runs `f(Connection&)` under the lock with no wording of its own but the poisoned text; for
    // subsystems that word their engine errors themselves.
    template <class F>
    auto with(F&& f) -> Result<std::invoke_result_t<F, Connection&>> {
        return guarded_.with(kUnavailableText, std::forward<F>(f));
    }

    // Milliseconds since the Unix epoch now; 0 when the clock reads earlier than 1970.
    std::int64_t now_ms() const;

private:
    Guarded<Connection> guarded_;
    const framework::Clock* clock_;
};

// ---- settings --------------------------------------------------------------------------------------

inline constexpr std::string_view kMemoryOffKey = "memory.off";
inline constexpr std::string_view kMemoryCloudKey = "memory.cloud";
inline constexpr std::string_view kConnectorsKey = "connectors.connections";

// Absent when the key has no row; the caller holds the lock (or owns the connection during setup).
Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key);
Result<void> put_setting(Connection& connection, std::string_view key, std::string_view value);
Result<void> remove_setting(Connection& connection, std::string_view key);

Result<std::optional<std::string>> load_connectors_setting(Db& db);
// An empty text is stored as a present value.
Result<void> save_connectors_setting(Db& db, std::string_view json_text);

// ---- conversations and messages ----------------------------------------------------------------------

struct StoredMessage {
    std::int64_t seq = 0;
    std::string role;
    std::string display;
    std::string content;
    std::string meta;
    bool operator==(const StoredMessage&) const = default;
};

struct ConversationSummary {
    std::string id;
    std::string title;
    std::int64_t updated_at = 0;
    std::optional<std::string> project_id;  // left out when written, never null
};

Result<std::vector<ConversationSummary>> conversations_list(Db& db);
Result<std::vector<StoredMessage>> conversation_messages(Db& db, std::string_view id);
// Creates the conversation when the id is new (on its own statement, so the row stays when the message
// fails), then upserts the message and stamps the conversation in one transaction.
Result<void> conversation_save_message(Db& db, std::string_view id, std::string_view title,
                                       const StoredMessage& message,
                                       const std::optional<std::string>& project_id);
Result<void> conversation_rename(Db& db, std::string_view id, std::string_view title);
Result<void> conversation_delete(Db& db, std::string_view id);

// ---- memories --------------------------------------------------------------------------------------

struct Memory {
    std::int64_t id = 0;
    std::string text;
    std::string origin;
    std::optional<std::string> conversation_id;
    bool pinned = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> last_used_at;
};

Result<std::vector<Memory>> memory_list(Db& db);
Result<Memory> memory_add(Db& db, std::string_view text, std::string_view origin,
                          const std::optional<std::string>& conversation_id);
Result<Memory> memory_update(Db& db, std::int64_t id, const std::optional<std::string>& text,
                             std::optional<bool> pinned);
Result<void> memory_mark_used(Db& db, const std::vector<std::int64_t>& ids);
Result<void> memory_delete(Db& db, std::int64_t id);
Result<std::uint64_t> memory_clear(Db& db);
Result<std::vector<std::int64_t>> memory_search(Db& db, const std::vector<std::string>& terms,
                                                std::int64_t limit);
Result<bool> memory_enabled(Db& db);
Result<void> memory_enabled_set(Db& db, bool enabled);
Result<bool> memory_with_cloud(Db& db);
Result<void> memory_with_cloud_set(Db& db, bool on);

// ---- project rows ------------------------------------------------------------------------------------

struct Project {
    std::string id;
    std::string name;
    std::string path;
    std::string instructions;
    std::int64_t created_at = 0;
    std::int64_t opened_at = 0;
    std::vector<std::string> checks;
    bool verify = true;
};

struct ProjectChanges {
    std::optional<std::string> name;
    std::optional<std::string> instructions;
    std::optional<std::vector<std::string>> checks;
    std::optional<bool> verify;
};

// The path as it is stored: text in ordinary form, without a "\\?\" or "\\?\UNC\" prefix. A path that
// is not valid UTF-8 is refused: replacing its bytes would let two folders share one stored path.
Result<std::string> project_path_text(const std::filesystem::path& path);

Result<Project> upsert_project(Db& db, const std::filesystem::path& folder, std::string_view name);
Result<Project> get_project(Db& db, std::string_view id);
// Updates the given fields in the order verify, checks, name, instructions, each on its own statement.
Result<Project> update_project(Db& db, std::string_view id, const ProjectChanges& changes);
Result<void> delete_project(Db& db, std::string_view id);
Result<std::vector<Project>> projects_list(Db& db);
Result<void> project_touch(Db& db, std::string_view id);

// 24 lower-case hexadecimal digits from 12 bytes of the system's secure random source.
std::string new_project_id();

}  // namespace velmoran::store

namespace velmoran::json {

template <>
struct Describe<store::StoredMessage> {
    static constexpr auto record =
        json::record<store::StoredMessage>("StoredMessage", json::field("seq", &store::StoredMessage::seq),
                                           json::field("role", &store::StoredMessage::role),
                                           json::field("display", &store::StoredMessage::display),
                                           json::field("content", &store::StoredMessage::content),
                                           json::field("meta", &store::StoredMessage::meta));
};

template <>
struct Describe<store::ConversationSummary> {
    static constexpr auto record = json::record<store::ConversationSummary>(
        "ConversationSummary", json::field("id", &store::ConversationSummary::id),
        json::field("title", &store::ConversationSummary::title),
        json::field("updatedAt", &store::ConversationSummary::updated_at),
        json::optional("projectId", &store::ConversationSummary::project_id, json::omit_none));
};

template <>
struct Describe<store::Memory> {
    static constexpr auto record = json::record<store::Memory>(
        "Memory", json::field("id", &store::Memory::id), json::field("text", &store::Memory::text),
        json::field("origin", &store::Memory::origin),
        json::optional("conversationId", &store::Memory::conversation_id),
        json::field("pinned", &store::Memory::pinned), json::field("createdAt", &store::Memory::created_at),
        json::field("updatedAt", &store::Memory::updated_at),
        json::optional("lastUsedAt", &store::Memory::last_used_at));
};

template <>
struct Describe<store::Project> {
    static constexpr auto record = json::record<store::Project>(
        "Project", json::field("id", &store::Project::id), json::field("name", &store::Project::name),
        json::field("path", &store::Project::path),
        json::field("instructions", &store::Project::instructions),
        json::field("createdAt", &store::Project::created_at),
        json::field("openedAt", &store::Project::opened_at), json::field("checks", &store::Project::checks),
        json::field("verify", &store::Project::verify));
};

}  // namespace velmoran::json
