/*
 * Runs one SELECT statement over a chosen set of tables and returns its rows as JSON text.
 * chat_query opens a connection, tightens its settings, resolves the table names and hands over to
 * run_select, which collects the schema names, installs the authorizer and the time limit, then
 * prepares, checks and steps the statement. SQLite calls back into authorize and the deadline
 * check from inside those engine calls. The schema names have to be read before the authorizer is
 * in place, since it would refuse that read. Failures of preparing or stepping pass through
 * describe_error, which words them for the sender.
 */
#include "data/query/query.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/white_space.h"
#include "data/store/store.h"
#include "json/writer.h"

namespace velmoran::data::query {

namespace {

constexpr std::string_view kMultipleStatementsText = "Multiple statements provided";

// Adds 32 to the bytes A to Z ('T', 84, becomes 't', 116) and leaves the rest, such as the bytes
// of UTF-8 letters. SQLite folds the case of names in the same way, so names lowered here compare
// as the engine would compare them.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; });
    return out;
}

// The statement as the model sent it, less white space and the semicolons it may end with.
std::string_view trimmed_statement(std::string_view sql) {
    std::string_view text = white_space::trim(sql);
    // "SELECT 1;; " comes out as "SELECT 1", and a text of nothing but semicolons comes out empty,
    // which run_select refuses.
    while (!text.empty() && text.back() == ';')
        text.remove_suffix(1);
    return white_space::trim(text);
}

// What progress_callback needs, reached through the one context pointer SQLite passes. The clock
// is borrowed and has to outlive the call.
struct Deadline {
    const framework::Clock* clock;
    std::chrono::steady_clock::time_point at;
};

int authorizer_callback(void* context, int action, const char* first, const char* second, const char* database,
                        const char* /*trigger or view*/) {
    return authorize(*static_cast<const Access*>(context), action, first, second, database);
}

int progress_callback(void* context) {
    const auto* deadline = static_cast<const Deadline*>(context);
    // A nonzero result makes SQLite abandon the running statement with an "interrupted" error, the
    // word describe_error looks for.
    return deadline->clock->steady_now() > deadline->at ? 1 : 0;
}

// Both handlers belong to this call alone: they point at its stack and go before it returns.
class Handlers {
public:
    // The connection stores the addresses of the access sets and the deadline, not copies, so
    // run_select declares both before this object and they are destroyed after it.
    Handlers(sqlite3* handle, const Access& access, Deadline& deadline) : handle_(handle) {
        sqlite3_set_authorizer(handle_, authorizer_callback, const_cast<Access*>(&access));
        sqlite3_progress_handler(handle_, kProgressInstructions, progress_callback, &deadline);
    }
    ~Handlers() {
        sqlite3_set_authorizer(handle_, nullptr, nullptr);
        sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
    }
    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;

private:
    sqlite3* handle_;
};

struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using OwnedStatement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Builds the two name sets that authorize compares. A chosen table lands in both, because the
// schema lists it too; authorize settles that by letting the allowed set win.
Result<Access> access_for(Connection& c, const std::vector<std::string>& tables) {
    Access access;
    for (const std::string& name : tables)
        access.allowed.insert(lower(name));
    access.protected_ = {"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema"};
    auto stmt = TRY(c.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"));
    while (TRY(stmt.step()))
        access.protected_.insert(lower(stmt.text(0)));
    return access;
}

void append_value(std::string& out, sqlite3_stmt* stmt, int column) {
    // The type is asked for before any value is fetched, because fetching can convert the column
    // and make the reported type meaningless.
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: {
            // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars
            // always has room.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(stmt, column)).ptr;
            out.append(digits, static_cast<std::size_t>(end - digits));
            return;
        }
        case SQLITE_FLOAT:
            json::append_f64(out, sqlite3_column_double(stmt, column));
            return;
        case SQLITE_TEXT: {
            // The text is fetched before its length, so that the byte count describes the UTF-8
            // form this call produces. The length also keeps text with zero bytes inside it whole.
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            const std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
            // SQLite does not check that stored text is valid UTF-8, and JSON has to be, so
            // invalid text goes through the lossy conversion first.
            if (utf8::is_valid(text))
                json::write_string(out, text);
            else
                json::write_string(out, utf8::lossy(text));
            return;
        }
        case SQLITE_BLOB:
            out += "\"(binary)\"";
            return;
        default:
            out += "null";
    }
}

}  // namespace

std::uint64_t row_cap(std::optional<std::uint64_t> max_rows) {
    if (!max_rows) return kDefaultRows;
    // A request for 0 rows gives 1, and a request for 80,000 gives 50,000.
    return std::clamp<std::uint64_t>(*max_rows, 1, kMaxRows);
}

int authorize(const Access& access, int action, const char* first, const char* second, const char* database) {
    switch (action) {
        case SQLITE_READ: {
            const std::string table = lower(first ? first : "");
            // CTEs and subqueries come without a database; so does naming a table whose columns are
            // never read (count(*), EXISTS), which must not reach the store's own tables.
            if (database == nullptr || *database == '\0')
                return access.protected_.contains(table) && !access.allowed.contains(table) ? SQLITE_DENY : SQLITE_OK;
            // The chosen tables live in the main database, so a table of the same name in the temp
            // or an attached database is refused.
            if (std::string_view(database) != "main") return SQLITE_DENY;
            return access.allowed.contains(table) ? SQLITE_OK : SQLITE_DENY;
        }
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_FUNCTION: {
            static const std::set<std::string, std::less<>> kDenied{
                "edit", "readfile", "writefile", "sqlite_offset", "load_extension", "fts3_tokenizer"};
            // For a function SQLite passes the name as the second string, not the first.
            return kDenied.contains(lower(second ? second : "")) ? SQLITE_DENY : SQLITE_OK;
        }
        default:
            return SQLITE_DENY;
    }
}

std::string describe_error(const QueryError& error, std::string_view listing, std::int64_t seconds) {
    const std::string_view text = error.text;
    // Failures are told apart by the engine's own English wording, so these searched phrases have
    // to match what SQLite writes.
    if (text.find("not authorized") != std::string_view::npos || text.find("prohibited") != std::string_view::npos)
        return fmt::format("Only SELECT queries on these tables are allowed: {}", listing);
    if (text.find("interrupted") != std::string_view::npos)
        return fmt::format("The query took longer than {} s. Group or filter more so less is computed.", seconds);
    if (error.multiple_statements) return "Send one SELECT statement at a time";
    return fmt::format("SQL error: {}. Tables you can use: {}", text, listing);
}

Result<QueryResult> run_select(Connection& connection, std::string_view sql, const std::vector<std::string>& tables,
                               std::uint64_t cap, std::chrono::milliseconds limit, const framework::Clock& clock) {
    const std::string_view text = trimmed_statement(sql);
    if (text.empty()) return fail("The query is empty");
    const std::string listing = fmt::format("{}", fmt::join(tables, ", "));
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    const auto refuse = [&](QueryError error) { return tl::make_unexpected(Error(describe_error(error, listing, seconds))); };
    // sqlite3_errmsg reports the connection's latest failure, so this has to run before another
    // call on the same connection replaces the message.
    const auto engine_error = [&]() { return refuse({sqlite3_errmsg(connection.handle()), false}); };

    auto access = access_for(connection, tables);
    if (!access) return refuse({access.error().message, false});
    sqlite3* handle = connection.handle();
    // One deadline covers both preparing and stepping; it is not renewed for each row.
    Deadline deadline{&clock, clock.steady_now() + limit};
    // Declared before the statement below, so on every return the statement is finalized first and
    // the handlers are removed after it.
    const Handlers handlers(handle, *access, deadline);

    const auto started = clock.steady_now();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(handle, text.data(), static_cast<int>(text.size()), 0, &raw, &tail) != SQLITE_OK)
        return engine_error();
    const OwnedStatement stmt(raw);
    // SQLite prepares a text of comments alone without error but yields no statement.
    if (!stmt) return fail("The query is empty");
    // What follows the first statement is prepared under the same authorizer: a refused second
    // statement reads as a refusal, not as a second statement.
    const std::string_view rest(tail, static_cast<std::size_t>(text.data() + text.size() - tail));
    if (!white_space::trim(rest).empty()) {
        sqlite3_stmt* second = nullptr;
        if (sqlite3_prepare_v3(handle, rest.data(), static_cast<int>(rest.size()), 0, &second, nullptr) != SQLITE_OK)
            return engine_error();
        // A trailing comment yields no second statement and is let through; "SELECT 1; SELECT 2"
        // yields one and is refused.
        if (second != nullptr) {
            sqlite3_finalize(second);
            return refuse({std::string(kMultipleStatementsText), true});
        }
    }
    if (!sqlite3_stmt_readonly(stmt.get())) return fail("Only SELECT queries are allowed");

    QueryResult result;
    const int columns = sqlite3_column_count(stmt.get());
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        result.columns.push_back(utf8::lossy(name ? name : ""));
    }
    // No values are ever bound here, and SQLite would silently read an unbound parameter as NULL,
    // so the statement is refused instead.
    if (const int parameters = sqlite3_bind_parameter_count(stmt.get()); parameters > 0)
        return refuse({fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", parameters), false});

    std::string& out = result.rows.text;
    out += '[';
    std::uint64_t rows = 0;
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return engine_error();
        // The cap is tested after a further row has arrived, so truncated means rows were really
        // left out: with a cap of 3, a result of exactly 3 rows is complete.
        if (rows == cap) {
            result.truncated = true;
            break;
        }
        // Taken before the comma is written, so cutting back to this length removes the separator
        // along with the row and leaves valid JSON.
        const std::size_t row_start = out.size();
        if (rows > 0) out += ',';
        out += '[';
        for (int i = 0; i < columns; ++i) {
            if (i > 0) out += ',';
            append_value(out, stmt.get(), i);
        }
        out += ']';
        // The row that would take the result past its bound is not kept; the first one always is (its
        // values are bounded by kMaxValueBytes each).
        if (out.size() > kMaxResultBytes && rows > 0) {
            out.resize(row_start);
            result.truncated = true;
            break;
        }
        ++rows;
    }
    out += ']';
    result.millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
    return result;
}

Result<QueryResult> chat_query(const std::filesystem::path& path, std::string_view sql,
                               const std::vector<std::int64_t>& datasets, const std::vector<std::int64_t>& tables,
                               std::uint64_t cap, const framework::Clock& clock, std::chrono::milliseconds limit) {
    auto opened = store::DataStore::open_read_only(path);
    if (!opened) return fail("Couldn't open the data: {}", opened.error().message);
    Connection& c = *opened;
    sqlite3* handle = c.handle();
    // Set before the statement is prepared. It also limits how far the first row, which is kept
    // whatever its size, can grow.
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // The lookup reads the store's own tables, so it has to happen before run_select installs its
    // authorizer.
    auto chosen = store::DataStore::chosen_tables(c, datasets, tables);
    if (!chosen) return fail("data storage error: {}", chosen.error().message);
    // Stops here when the ids lead to no table, as there would be nothing the statement could
    // read.
    if (chosen->empty()) return fail(std::string(kNothingChosenText));
    return run_select(c, sql, *chosen, cap, limit, clock);
}

}  // namespace velmoran::data::query
