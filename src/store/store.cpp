#include "store/store.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/hex.h"
#include "base/utf8.h"
#include "base/verbatim_path.h"
#include "log/log.h"
#include "store/memory.h"

namespace velmoran::store {

namespace {

tl::unexpected<Error> engine_error(sqlite3* handle) {
    return tl::make_unexpected(Error(handle ? sqlite3_errmsg(handle) : "out of memory"));
}

}  // namespace

// ---- statements ------------------------------------------------------------------------------------

Statement::~Statement() {
    if (!stmt_) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
        return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && error_.empty()) error_ = connection_->last_error();
}

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, std::string_view(*value));
}

Statement& Statement::bind(int index, std::nullopt_t) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Result<bool> Statement::step() {
    if (!error_.empty()) return fail(error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The connection's message names the failure (a constraint, a locked file) in the engine's words.
    std::string message = connection_->last_error();
    sqlite3_reset(stmt_);
    return fail(std::move(message));
}

Result<void> Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!data) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

double Statement::f64(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::blob(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    if (!data) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

int Statement::column_type(int column) const {
    return sqlite3_column_type(stmt_, column);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string Statement::column_type_error(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    const char* type = "Null";
    switch (column_type(column)) {
        case SQLITE_INTEGER:
            type = "Integer";
            break;
        case SQLITE_FLOAT:
            type = "Real";
            break;
        case SQLITE_TEXT:
            type = "Text";
            break;
        case SQLITE_BLOB:
            type = "Blob";
            break;
        default:
            break;
    }
    return fmt::format("Invalid column type {} at index: {}, name: {}", type, column, name ? name : "");
}

Result<std::int64_t> Statement::required_int64(int column) const {
    if (column_type(column) != SQLITE_INTEGER) return fail(column_type_error(column));
    return int64(column);
}

Result<std::string> Statement::required_text(int column) const {
    const int type = column_type(column);
    if (type != SQLITE_TEXT) return fail(column_type_error(column));
    return text(column);
}

Result<bool> Statement::required_bool(int column) const {
    return TRY(required_int64(column)) != 0;
}

// ---- the connection ------------------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt);
    cache_.clear();
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = nullptr;
}

Result<void> Connection::execute_batch(const char* sql) {
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(handle_);
    return {};
}

Result<Statement> Connection::prepare(const char* sql) {
    auto found = cache_.find(sql);
    if (found != cache_.end()) return Statement(this, found->second);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return engine_error(handle_);
    cache_.emplace(sql, stmt);
    return Statement(this, stmt);
}

Result<Statement> Connection::prepare_once(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr) != SQLITE_OK)
        return engine_error(handle_);
    Statement statement(this, stmt);
    statement.owned_ = true;
    return statement;
}

std::string Connection::last_error() const {
    return handle_ ? sqlite3_errmsg(handle_) : "the store is not open";
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(handle_);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(handle_);
}

void Connection::rollback() {
    // After some failures (a full disk, an interrupt) SQLite has rolled back already; then there is
    // no transaction left and this finds nothing to do.
    if (!sqlite3_get_autocommit(handle_)) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- opening and migrating -----------------------------------------------------------------------

namespace {

#define VELMORAN_MEMORY_COLUMNS                                                                              \
    "id INTEGER PRIMARY KEY, text TEXT NOT NULL, origin TEXT NOT NULL CHECK (origin IN ('user', 'model')), " \
    "conversation_id TEXT, pinned INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "                 \
    "updated_at INTEGER NOT NULL, last_used_at INTEGER"

#define VELMORAN_MEMORY_TRIGGERS                                                                   \
    "CREATE INDEX memories_by_update ON memories(updated_at DESC);\n"                              \
    "CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN\n"                                  \
    "  INSERT INTO memories_fts(rowid, text) VALUES (new.id, new.text);\n"                         \
    "END;\n"                                                                                       \
    "CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN\n"                                  \
    "  INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.id, old.text);\n" \
    "END;\n"                                                                                       \
    "CREATE TRIGGER memories_au AFTER UPDATE OF text ON memories BEGIN\n"                          \
    "  INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.id, old.text);\n" \
    "  INSERT INTO memories_fts(rowid, text) VALUES (new.id, new.text);\n"                         \
    "END;\n"

// Step k brings the file from version k-1 to k. Steps are never edited once shipped: a file that ran
// one must be in the same state as a file that runs it now.
constexpr std::array<const char*, kSchemaVersion> kSteps{
    // 1: conversations and messages.
    "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);\n"
    "CREATE TABLE messages (conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, "
    "seq INTEGER NOT NULL, role TEXT NOT NULL CHECK (role IN ('user', 'assistant')), display TEXT NOT NULL, "
    "content TEXT NOT NULL, meta TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (conversation_id, seq));\n"
    "CREATE INDEX conversations_by_update ON conversations(updated_at DESC);",
    // 2: settings.
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    // 3: memories and their full-text index.
    "CREATE TABLE memories (" VELMORAN_MEMORY_COLUMNS
    ");\n"
    "CREATE VIRTUAL TABLE memories_fts USING fts5(text, content='memories', content_rowid='id', "
    "tokenize='porter unicode61');\n" VELMORAN_MEMORY_TRIGGERS,
    // 4: memories rebuilt in place (dropping the table drops its index and triggers), the index rebuilt
    // from the new table, and a table of earlier builds dropped.
    "CREATE TABLE memories_v4 (" VELMORAN_MEMORY_COLUMNS
    ");\n"
    "INSERT INTO memories_v4 (id, text, origin, conversation_id, pinned, created_at, updated_at, "
    "last_used_at) "
    "SELECT id, text, origin, conversation_id, pinned, created_at, updated_at, last_used_at FROM memories;\n"
    "DROP TABLE memories;\n"
    "ALTER TABLE memories_v4 RENAME TO memories;\n" VELMORAN_MEMORY_TRIGGERS
    "INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');\n"
    "DROP TABLE IF EXISTS spaces;",
    // 5: projects.
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE, "
    "instructions TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, opened_at INTEGER NOT NULL);\n"
    "ALTER TABLE conversations ADD COLUMN project_id TEXT;\n"
    "CREATE INDEX conversations_by_project ON conversations(project_id, updated_at DESC);",
    // 6, 7: a project's check commands and its verify switch.
    "ALTER TABLE projects ADD COLUMN checks TEXT NOT NULL DEFAULT '[]';",
    "ALTER TABLE projects ADD COLUMN verify INTEGER NOT NULL DEFAULT 1;",
    // 8, 9: per-conversation instructions, added and withdrawn again.
    "CREATE TABLE chat_instructions (conversation_id TEXT PRIMARY KEY, text TEXT NOT NULL);",
    "DROP TABLE IF EXISTS chat_instructions;",
};

#undef VELMORAN_MEMORY_COLUMNS
#undef VELMORAN_MEMORY_TRIGGERS

Result<void> set_schema_version(Connection& connection, int version) {
    // A pragma takes no parameters; the number is ours, never outside text.
    const std::string sql = fmt::format("PRAGMA user_version = {}", version);
    return connection.execute_batch(sql.c_str());
}

Result<bool> has_object(Connection& connection, std::string_view type, std::string_view name) {
    auto stmt = TRY(connection.prepare("SELECT count(*) FROM sqlite_master WHERE type = ?1 AND name = ?2"));
    stmt.bind(1, type).bind(2, name);
    if (!TRY(stmt.step())) return fail(std::string(kNoRowsText));
    return stmt.int64(0) > 0;
}

Result<bool> has_column(Connection& connection, std::string_view table, std::string_view column) {
    auto stmt = TRY(connection.prepare("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2"));
    stmt.bind(1, table).bind(2, column);
    if (!TRY(stmt.step())) return fail(std::string(kNoRowsText));
    return stmt.int64(0) > 0;
}

// What a step leaves behind that no earlier step has: its mark. Step 4 rebuilds a table in the same
// shape and step 9 drops what step 8 made, so neither leaves a mark of its own; running either again on
// a file that had it is harmless, which is why a file is never set past them on its tables' word.
struct StepMark {
    int step;
    std::vector<std::pair<std::string_view, std::string_view>> tables;   // type, name
    std::vector<std::pair<std::string_view, std::string_view>> columns;  // table, column
};

const std::vector<StepMark>& step_marks() {
    static const std::vector<StepMark> marks = {
        {1, {{"table", "conversations"}, {"table", "messages"}}, {}},
        {2, {{"table", "settings"}}, {}},
        {3, {{"table", "memories"}, {"table", "memories_fts"}}, {}},
        {5,
         {{"table", "projects"}, {"index", "conversations_by_project"}},
         {{"projects", "instructions"}, {"projects", "opened_at"}, {"conversations", "project_id"}}},
        {6, {}, {{"projects", "checks"}}},
        {7, {}, {{"projects", "verify"}}},
        {8, {{"table", "chat_instructions"}}, {}},
    };
    return marks;
}

Result<bool> mark_present(Connection& connection, const StepMark& mark) {
    for (const auto& [type, name] : mark.tables)
        if (!TRY(has_object(connection, type, name))) return false;
    for (const auto& [table, column] : mark.columns)
        if (!TRY(has_column(connection, table, column))) return false;
    return true;
}

// The last step whose mark the tables show, when the marks present are exactly those of the steps up
// to it; nothing when a later step's mark stands without an earlier one's, which no run of the steps
// leaves behind.
Result<std::optional<int>> version_shown_by_tables(Connection& connection) {
    int shown = 0;
    bool gap = false;
    for (const StepMark& mark : step_marks()) {
        const bool present = TRY(mark_present(connection, mark));
        if (present && gap) return std::optional<int>();
        if (present)
            shown = mark.step;
        else
            gap = true;
    }
    return std::optional<int>(shown);
}

// Checks a file under the write lock before its next step: a version that lags its tables is set
// forward to what the tables show (and false given, so the version is read again); tables that match no
// version refuse the file untouched.
Result<bool> check_main_store(Connection& connection, std::int64_t version) {
    const auto shown = TRY(version_shown_by_tables(connection));
    if (!shown) return fail(fmt::format("the tables in the file do not match schema version {}", version));
    if (*shown > version) {
        log::warn("velmoran_lib::store", "schema version {} is behind the tables; set to {}", version,
                  *shown);
        TRY(set_schema_version(connection, *shown));
        return false;
    }
    return true;
}

// The version as the steps count it: a negative one reads as far past every step, so it is left alone.
std::uint64_t as_step_count(std::int64_t version) {
    return static_cast<std::uint64_t>(version);
}

// One round of migrating, under the file's write lock: reads the version there (another process may
// have moved it since), then runs the next step. Gives true once the file is current.
Result<bool> migrate_one_step(Connection& connection, std::span<const char* const> steps,
                              BeforeStep before_step) {
    return connection.immediate_transaction([&]() -> Result<bool> {
        const std::int64_t version = TRY(user_version(connection));
        if (as_step_count(version) >= steps.size()) return true;
        if (before_step && !TRY(before_step(connection, version))) return false;
        TRY(connection.execute_batch(steps[static_cast<std::size_t>(version)]));
        TRY(set_schema_version(connection, static_cast<int>(version) + 1));
        return false;
    });
}

}  // namespace

Result<std::int64_t> user_version(Connection& connection) {
    auto stmt = TRY(connection.prepare("PRAGMA user_version"));
    if (!TRY(stmt.step())) return fail(std::string(kNoRowsText));
    return stmt.int64(0);
}

Result<int> schema_version(Connection& connection) {
    return static_cast<int>(TRY(user_version(connection)));
}

namespace {

// SQLite counts its memory use under one process-wide mutex taken on every allocation it makes (a
// search of many terms makes thousands); nothing in this program reads the count. The setting only
// takes before the engine's first use: made later it is refused, and changes nothing.
void stop_counting_engine_memory() {
    static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)once;
}

}  // namespace

Result<Connection> open_connection(const std::filesystem::path& path) {
    stop_counting_engine_memory();
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    Connection connection(handle);  // closes the handle on every early return, a failed open's too
    if (rc != SQLITE_OK) return engine_error(handle);
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    TRY(connection.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
    return connection;
}

Result<void> run_migration_steps(Connection& connection, std::span<const char* const> steps,
                                 BeforeStep before_step) {
    // The version read here only spares a current file the write lock; it is read again under the lock
    // before anything is written. A newer build's file (a higher version) is never written down to ours.
    if (as_step_count(TRY(user_version(connection))) >= steps.size()) return {};
    while (!TRY(migrate_one_step(connection, steps, before_step))) {
    }
    return {};
}

namespace {

// How many segments the memories' full-text index is split into. Every transaction that writes
// memories adds one, and the engine's own merging keeps several per level; a search looks each term
// up in every segment, so many segments make every search slower (some 1.5x at ten thousand memories).
Result<std::int64_t> memory_index_segments(Connection& connection) {
    auto stmt = TRY(connection.prepare("SELECT count(DISTINCT segid) FROM memories_fts_idx"));
    if (!TRY(stmt.step())) return fail(std::string(kNoRowsText));
    return stmt.int64(0);
}

// Merges the memories' index into one segment once per start when it has come apart: a few
// milliseconds for thousands of memories, and nothing at all for a merged one. It changes neither
// what a search finds nor its order. A file another process holds the write lock of is left as it
// is rather than waited for; a failure is logged and the store opens all the same.
void merge_memory_index(Connection& connection) {
    auto segments = memory_index_segments(connection);
    if (!segments) {
        log::warn("velmoran_lib::store", "cannot count the memory index's segments: {}",
                  segments.error().message);
        return;
    }
    if (*segments < 2) return;
    sqlite3_busy_timeout(connection.handle(), 0);
    auto merged = connection.execute_batch("INSERT INTO memories_fts(memories_fts) VALUES ('optimize')");
    sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs);
    if (!merged)
        log::warn("velmoran_lib::store", "cannot merge the memory index: {}", merged.error().message);
}

}  // namespace

Result<Connection> open_database(const std::filesystem::path& path) {
    auto connection = TRY(open_connection(path));
    TRY(run_migration_steps(connection, kSteps, check_main_store));
    // A newer build's file may keep its memories otherwise.
    if (TRY(user_version(connection)) == kSchemaVersion) merge_memory_index(connection);
    return connection;
}

std::int64_t now_ms(const framework::Clock& clock) {
    return std::max<std::int64_t>(0, clock.now_ms());
}

std::int64_t Db::now_ms() const {
    return store::now_ms(*clock_);
}

// ---- settings --------------------------------------------------------------------------------------

Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key) {
    auto stmt = TRY(connection.prepare("SELECT value FROM settings WHERE key = ?1"));
    stmt.bind(1, key);
    if (!TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(stmt.text(0));
}

Result<void> put_setting(Connection& connection, std::string_view key, std::string_view value) {
    auto stmt =
        TRY(connection.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE "
                               "SET value = excluded.value"));
    stmt.bind(1, key).bind(2, value);
    return stmt.run();
}

Result<void> remove_setting(Connection& connection, std::string_view key) {
    auto stmt = TRY(connection.prepare("DELETE FROM settings WHERE key = ?1"));
    stmt.bind(1, key);
    return stmt.run();
}

Result<std::optional<std::string>> load_connectors_setting(Db& db) {
    return db.run([](Connection& c) { return get_setting(c, kConnectorsKey); });
}

Result<void> save_connectors_setting(Db& db, std::string_view json_text) {
    return db.run([&](Connection& c) { return put_setting(c, kConnectorsKey, json_text); });
}

// ---- conversations and messages ----------------------------------------------------------------------

Result<std::vector<ConversationSummary>> conversations_list(Db& db) {
    return db.run([](Connection& c) -> Result<std::vector<ConversationSummary>> {
        auto stmt = TRY(c.prepare(
            "SELECT id, title, updated_at, project_id FROM conversations ORDER BY updated_at DESC"));
        std::vector<ConversationSummary> out;
        while (TRY(stmt.step()))
            out.push_back({stmt.text(0), stmt.text(1), stmt.int64(2), stmt.optional_text(3)});
        return out;
    });
}

Result<std::vector<StoredMessage>> conversation_messages(Db& db, std::string_view id) {
    return db.run([&](Connection& c) -> Result<std::vector<StoredMessage>> {
        auto stmt =
            TRY(c.prepare("SELECT seq, role, display, content, meta FROM messages WHERE conversation_id = ?1 "
                          "ORDER BY seq"));
        stmt.bind(1, id);
        std::vector<StoredMessage> out;
        while (TRY(stmt.step()))
            out.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4)});
        return out;
    });
}

Result<void> conversation_save_message(Db& db, std::string_view id, std::string_view title,
                                       const StoredMessage& message,
                                       const std::optional<std::string>& project_id) {
    return db.run([&](Connection& c) -> Result<void> {
        {
            // On its own: an existing conversation keeps its title, project and creation time, and a
            // new row stays even when the message below is refused.
            auto insert =
                TRY(c.prepare("INSERT INTO conversations (id, title, created_at, updated_at, project_id) "
                              "VALUES (?1, ?2, ?3, ?3, ?4) "
                              "ON CONFLICT(id) DO NOTHING"));
            insert.bind(1, id).bind(2, title).bind(3, db.now_ms()).bind(4, project_id);
            TRY(insert.run());
        }
        return c.transaction([&]() -> Result<void> {
            auto upsert =
                TRY(c.prepare("INSERT INTO messages (conversation_id, seq, role, display, content, meta) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                              "  ON CONFLICT(conversation_id, seq) DO UPDATE SET role = excluded.role, "
                              "display = excluded.display,\n"
                              "  content = excluded.content, meta = excluded.meta"));
            upsert.bind(1, id)
                .bind(2, message.seq)
                .bind(3, message.role)
                .bind(4, message.display)
                .bind(5, message.content)
                .bind(6, message.meta);
            TRY(upsert.run());
            auto stamp = TRY(c.prepare("UPDATE conversations SET updated_at = ?2 WHERE id = ?1"));
            stamp.bind(1, id).bind(2, db.now_ms());
            return stamp.run();
        });
    });
}

Result<void> conversation_rename(Db& db, std::string_view id, std::string_view title) {
    return db.run([&](Connection& c) -> Result<void> {
        auto stmt = TRY(c.prepare("UPDATE conversations SET title = ?2 WHERE id = ?1"));
        stmt.bind(1, id).bind(2, title);
        return stmt.run();
    });
}

Result<void> conversation_delete(Db& db, std::string_view id) {
    return db.run([&](Connection& c) -> Result<void> {
        auto stmt = TRY(c.prepare("DELETE FROM conversations WHERE id = ?1"));
        stmt.bind(1, id);
        return stmt.run();
    });
}

// ---- memories --------------------------------------------------------------------------------------

namespace {

#define VELMORAN_MEMORY_SELECT \
    "SELECT id, text, origin, conversation_id, pinned, created_at, updated_at, last_used_at FROM memories "

Memory memory_from_row(const Statement& s) {
    return {s.int64(0),      s.text(1),  s.text(2),  s.optional_text(3),
            s.int64(4) != 0, s.int64(5), s.int64(6), s.optional_int64(7)};
}

Result<Memory> read_memory(Connection& c, std::int64_t id) {
    auto stmt = TRY(c.prepare(VELMORAN_MEMORY_SELECT "WHERE id = ?1"));
    stmt.bind(1, id);
    if (!TRY(stmt.step())) return fail(std::string(kNoRowsText));
    return memory_from_row(stmt);
}

Result<void> check_origin(std::string_view origin) {
    if (origin != "user" && origin != "model") return fail("origin must be user or model");
    return {};
}

Result<bool> setting_present(Db& db, std::string_view key) {
    return db.run([&](Connection& c) -> Result<bool> { return TRY(get_setting(c, key)).has_value(); });
}

Result<void> set_flag(Db& db, std::string_view key, bool present) {
    return db.run([&](Connection& c) { return present ? put_setting(c, key, "1") : remove_setting(c, key); });
}

}  // namespace

Result<std::vector<Memory>> memory_list(Db& db) {
    return db.run([](Connection& c) -> Result<std::vector<Memory>> {
        auto stmt = TRY(c.prepare(VELMORAN_MEMORY_SELECT "ORDER BY pinned DESC, updated_at DESC, id DESC"));
        std::vector<Memory> out;
        while (TRY(stmt.step()))
            out.push_back(memory_from_row(stmt));
        return out;
    });
}

Result<Memory> memory_add(Db& db, std::string_view text, std::string_view origin,
                          const std::optional<std::string>& conversation_id) {
    const std::string normal = TRY(memory::normalize_text(text));
    TRY(check_origin(origin));
    return db.run([&](Connection& c) -> Result<Memory> {
        {
            auto insert =
                TRY(c.prepare("INSERT INTO memories (text, origin, conversation_id, created_at, updated_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?4)"));
            insert.bind(1, normal).bind(2, origin).bind(3, conversation_id).bind(4, db.now_ms());
            TRY(insert.run());
        }
        return read_memory(c, c.last_insert_rowid());
    });
}

Result<Memory> memory_update(Db& db, std::int64_t id, const std::optional<std::string>& text,
                             std::optional<bool> pinned) {
    std::optional<std::string> normal;
    if (text) normal = TRY(memory::normalize_text(*text));
    // An id that names no memory (one deleted meanwhile, from another page) is told in the user's words,
    // not the engine's "no rows", and changes nothing.
    auto updated = TRY(db.run([&](Connection& c) {
        return c.transaction([&]() -> Result<std::optional<Memory>> {
            auto exists = TRY(c.prepare("SELECT count(*) FROM memories WHERE id = ?1"));
            exists.bind(1, id);
            if (!TRY(exists.step())) return fail(std::string(kNoRowsText));
            if (exists.int64(0) == 0) return std::optional<Memory>();
            if (normal) {
                auto change = TRY(c.prepare("UPDATE memories SET text = ?2, updated_at = ?3 WHERE id = ?1"));
                change.bind(1, id).bind(2, *normal).bind(3, db.now_ms());
                TRY(change.run());
            }
            if (pinned) {
                auto pin = TRY(c.prepare("UPDATE memories SET pinned = ?2 WHERE id = ?1"));
                pin.bind(1, id).bind(2, std::int64_t{*pinned ? 1 : 0});
                TRY(pin.run());
            }
            return std::optional<Memory>(TRY(read_memory(c, id)));
        });
    }));
    if (!updated) return fail(std::string(memory::kGoneText));
    return std::move(*updated);
}

Result<void> memory_mark_used(Db& db, const std::vector<std::int64_t>& ids) {
    return db.run([&](Connection& c) {
        return c.transaction([&]() -> Result<void> {
            const std::int64_t now = db.now_ms();
            for (std::int64_t id : ids) {
                auto use = TRY(c.prepare("UPDATE memories SET last_used_at = ?2 WHERE id = ?1"));
                use.bind(1, id).bind(2, now);
                TRY(use.run());
            }
            return {};
        });
    });
}

Result<void> memory_delete(Db& db, std::int64_t id) {
    return db.run([&](Connection& c) -> Result<void> {
        auto stmt = TRY(c.prepare("DELETE FROM memories WHERE id = ?1"));
        stmt.bind(1, id);
        return stmt.run();
    });
}

Result<std::uint64_t> memory_clear(Db& db) {
    return db.run([](Connection& c) -> Result<std::uint64_t> {
        auto stmt = TRY(c.prepare("DELETE FROM memories"));
        TRY(stmt.run());
        return static_cast<std::uint64_t>(c.changes());
    });
}

Result<std::vector<std::int64_t>> memory_search(Db& db, const std::vector<std::string>& terms,
                                                std::int64_t limit) {
    const std::optional<std::string> query = memory::search_query(terms);
    if (!query) return std::vector<std::int64_t>{};
    const std::int64_t clamped = memory::clamp_search_limit(limit);
    return db.run([&](Connection& c) -> Result<std::vector<std::int64_t>> {
        auto stmt =
            TRY(c.prepare("SELECT m.id FROM memories_fts JOIN memories m ON m.id = memories_fts.rowid\n"
                          "  WHERE memories_fts MATCH ?1 ORDER BY bm25(memories_fts) LIMIT ?2"));
        stmt.bind(1, *query).bind(2, clamped);
        std::vector<std::int64_t> out;
        while (TRY(stmt.step()))
            out.push_back(stmt.int64(0));
        return out;
    });
}

#undef VELMORAN_MEMORY_SELECT

Result<bool> memory_enabled(Db& db) {
    return setting_present(db, kMemoryOffKey).map([](bool off) { return !off; });
}

Result<void> memory_enabled_set(Db& db, bool enabled) {
    return set_flag(db, kMemoryOffKey, !enabled);
}

Result<bool> memory_with_cloud(Db& db) {
    return setting_present(db, kMemoryCloudKey);
}

Result<void> memory_with_cloud_set(Db& db, bool on) {
    return set_flag(db, kMemoryCloudKey, on);
}

// ---- project rows ------------------------------------------------------------------------------------

namespace {

#define VELMORAN_PROJECT_SELECT \
    "SELECT id, name, path, instructions, created_at, opened_at, checks, verify FROM projects "

constexpr std::size_t kProjectIdBytes = 12;

// A stored list that is not a JSON array of texts (edited by hand, written by a newer build) reads as
// no checks rather than making the project unreadable.
std::vector<std::string> checks_from_text(std::string_view text) {
    auto checks = json::from_text<std::vector<std::string>>(text);
    return checks ? std::move(*checks) : std::vector<std::string>{};
}

Project project_from_row(const Statement& s) {
    return {
        s.text(0),      s.text(1), s.text(2), s.text(3), s.int64(4), s.int64(5), checks_from_text(s.text(6)),
        s.int64(7) != 0};
}

Result<Project> read_project(Statement& stmt) {
    if (!TRY(stmt.step())) return fail(std::string(kNoRowsText));
    return project_from_row(stmt);
}

Result<Project> read_project_by_id(Connection& c, std::string_view id) {
    auto stmt = TRY(c.prepare(VELMORAN_PROJECT_SELECT "WHERE id = ?1"));
    stmt.bind(1, id);
    return read_project(stmt);
}

// Runs one field's update when the field is given.
template <class V>
Result<void> update_field(Connection& c, const char* sql, std::string_view id, const V& value) {
    auto stmt = TRY(c.prepare(sql));
    stmt.bind(1, id).bind(2, value);
    return stmt.run();
}

}  // namespace

std::string new_project_id() {
    return hex::random(kProjectIdBytes);
}

Result<std::string> project_path_text(const std::filesystem::path& path) {
    if (!utf8::is_valid(path.native()))
        return fail(
            "This folder's path is not valid UTF-8 text, so it can't be opened as a project. Rename the "
            "folder "
            "and try again.");
    return projects::strip_verbatim_prefix(path);
}

Result<Project> upsert_project(Db& db, const std::filesystem::path& folder, std::string_view name) {
    const std::string path = TRY(project_path_text(folder));
    const std::string id = new_project_id();
    return db.run([&](Connection& c) -> Result<Project> {
        {
            auto upsert = TRY(c.prepare(
                "INSERT INTO projects (id, name, path, created_at, opened_at) VALUES (?1, ?2, ?3, ?4, ?4)\n"
                "  ON CONFLICT(path) DO UPDATE SET opened_at = excluded.opened_at"));
            upsert.bind(1, id).bind(2, name).bind(3, path).bind(4, db.now_ms());
            TRY(upsert.run());
        }
        auto read = TRY(c.prepare(VELMORAN_PROJECT_SELECT "WHERE path = ?1"));
        read.bind(1, path);
        return read_project(read);
    });
}

Result<Project> get_project(Db& db, std::string_view id) {
    return db.run([&](Connection& c) { return read_project_by_id(c, id); });
}

Result<Project> update_project(Db& db, std::string_view id, const ProjectChanges& changes) {
    return db.run([&](Connection& c) -> Result<Project> {
        if (changes.verify)
            TRY(update_field(c, "UPDATE projects SET verify = ?2 WHERE id = ?1", id,
                             std::int64_t{*changes.verify ? 1 : 0}));
        if (changes.checks)
            TRY(update_field(c, "UPDATE projects SET checks = ?2 WHERE id = ?1", id,
                             json::to_text(*changes.checks)));
        if (changes.name)
            TRY(update_field(c, "UPDATE projects SET name = ?2 WHERE id = ?1", id, *changes.name));
        if (changes.instructions)
            TRY(update_field(c, "UPDATE projects SET instructions = ?2 WHERE id = ?1", id,
                             *changes.instructions));
        return read_project_by_id(c, id);
    });
}

Result<void> delete_project(Db& db, std::string_view id) {
    return db.run([&](Connection& c) {
        return c.transaction([&]() -> Result<void> {
            auto unlink = TRY(c.prepare("UPDATE conversations SET project_id = NULL WHERE project_id = ?1"));
            unlink.bind(1, id);
            TRY(unlink.run());
            auto remove = TRY(c.prepare("DELETE FROM projects WHERE id = ?1"));
            remove.bind(1, id);
            return remove.run();
        });
    });
}

Result<std::vector<Project>> projects_list(Db& db) {
    return db.run([](Connection& c) -> Result<std::vector<Project>> {
        auto stmt = TRY(c.prepare(VELMORAN_PROJECT_SELECT "ORDER BY opened_at DESC"));
        std::vector<Project> out;
        while (TRY(stmt.step()))
            out.push_back(project_from_row(stmt));
        return out;
    });
}

Result<void> project_touch(Db& db, std::string_view id) {
    return db.run([&](Connection& c) {
        return update_field(c, "UPDATE projects SET opened_at = ?2 WHERE id = ?1", id, db.now_ms());
    });
}

#undef VELMORAN_PROJECT_SELECT

}  // namespace velmoran::store
