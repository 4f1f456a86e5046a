/*
 * Keeps datasets, their tables, columns, links, notes, documents, saved models and chat bindings
 * in one SQLite file, and builds that file's schema in numbered steps. A connection comes out of
 * open with its steps already run; the constructor then wraps it in a shared guard, and the
 * remaining methods work on a Connection passed in by the caller. Edits that touch several tables
 * run inside one transaction, so the catalogue rows and the generated data tables they name change
 * together. Reads go through small row readers that depend on the column order of the SELECT
 * before them. Rows owned by a dataset or document go by ON DELETE CASCADE, while chat bindings
 * are keyed by a conversation id that no table here owns and so need their own pruning.
 */
#include "data/store/store.h"

#include <array>
#include <utility>

#include "json/reader.h"

namespace velmoran::data::store {

namespace {

using velmoran::store::Statement;

// The one error for a lookup or an update that found no row to work on. Building it here gives
// every such place in this file the same text.
tl::unexpected<Error> no_rows() {
    return tl::make_unexpected(Error(std::string(velmoran::store::kNoRowsText)));
}

// Step k brings the file from version k-1 to k. Steps are never edited once shipped: a file that ran
// one must be in the same state as a file that runs it now.
constexpr std::array<const char*, kSchemaVersion> kSteps{
    // 1: datasets, their tables, columns, links, notes, models and dataset bindings.
    "CREATE TABLE x_datasets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "local_only INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 1, "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);\n"
    "CREATE TABLE x_tables (id INTEGER PRIMARY KEY, "
    "dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, sql_name TEXT NOT NULL UNIQUE, "
    "label TEXT NOT NULL, source TEXT NOT NULL, row_count INTEGER NOT NULL DEFAULT 0, "
    "skipped INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE x_columns (table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, "
    "position INTEGER NOT NULL, sql_name TEXT NOT NULL, label TEXT NOT NULL, kind TEXT NOT NULL, "
    "description TEXT, unreadable INTEGER NOT NULL DEFAULT 0, profile TEXT NOT NULL DEFAULT '{}', "
    "PRIMARY KEY (table_id, position));\n"
    "CREATE TABLE x_links (table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, "
    "column_name TEXT NOT NULL, ref_table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, "
    "ref_column TEXT NOT NULL, confirmed INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (table_id, column_name, ref_table_id));\n"
    "CREATE TABLE x_notes (id INTEGER PRIMARY KEY, "
    "dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, text TEXT NOT NULL, "
    "origin TEXT NOT NULL CHECK (origin IN ('user', 'model')), created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);\n"
    "CREATE TABLE x_models (id INTEGER PRIMARY KEY, "
    "dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, name TEXT NOT NULL, "
    "kind TEXT NOT NULL, target TEXT NOT NULL, spec TEXT NOT NULL, metrics TEXT NOT NULL, "
    "data_version INTEGER NOT NULL, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE x_chat_datasets (conversation_id TEXT NOT NULL, "
    "dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, "
    "PRIMARY KEY (conversation_id, dataset_id));",
    // 2: documents, their passages and the first passage index, over the text alone.
    "CREATE TABLE x_documents (id INTEGER PRIMARY KEY, "
    "dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON DELETE CASCADE, name TEXT NOT NULL, "
    "kind TEXT NOT NULL CHECK (kind IN ('document', 'image')), pages INTEGER, unit TEXT, file TEXT, "
    "chars INTEGER NOT NULL DEFAULT 0, described INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE x_passages (id INTEGER PRIMARY KEY, "
    "document_id INTEGER NOT NULL REFERENCES x_documents(id) ON DELETE CASCADE, page INTEGER, "
    "position INTEGER NOT NULL, text TEXT NOT NULL);\n"
    "CREATE INDEX x_passages_by_document ON x_passages(document_id);\n"
    "CREATE VIRTUAL TABLE x_passages_fts USING fts5(text, content='x_passages', content_rowid='id', "
    "tokenize='porter unicode61');\n"
    "CREATE TRIGGER x_passages_ai AFTER INSERT ON x_passages BEGIN\n"
    "  INSERT INTO x_passages_fts(rowid, text) VALUES (new.id, new.text);\n"
    "END;\n"
    "CREATE TRIGGER x_passages_ad AFTER DELETE ON x_passages BEGIN\n"
    "  INSERT INTO x_passages_fts(x_passages_fts, rowid, text) VALUES ('delete', old.id, old.text);\n"
    "END;\n"
    "CREATE TRIGGER x_passages_au AFTER UPDATE OF text ON x_passages BEGIN\n"
    "  INSERT INTO x_passages_fts(x_passages_fts, rowid, text) VALUES ('delete', old.id, old.text);\n"
    "  INSERT INTO x_passages_fts(rowid, text) VALUES (new.id, new.text);\n"
    "END;",
    // 3: the other bindings.
    "CREATE TABLE x_chat_all (conversation_id TEXT PRIMARY KEY);\n"
    "CREATE TABLE x_chat_documents (conversation_id TEXT NOT NULL, "
    "document_id INTEGER NOT NULL REFERENCES x_documents(id) ON DELETE CASCADE, "
    "PRIMARY KEY (conversation_id, document_id));\n"
    "CREATE TABLE x_chat_tables (conversation_id TEXT NOT NULL, "
    "table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, "
    "PRIMARY KEY (conversation_id, table_id));",
    // 4: pins.
    "ALTER TABLE x_documents ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;",
    // 5: a passage's context (its document's name less the last extension), indexed with its text. The
    // inner rtrim strips the trailing run of characters that are not dots, the outer one the dots
    // before it.
    "ALTER TABLE x_passages ADD COLUMN context TEXT NOT NULL DEFAULT '';\n"
    "UPDATE x_passages SET context = (SELECT CASE WHEN instr(d.name, '.') > 1 THEN "
    "rtrim(rtrim(d.name, replace(d.name, '.', '')), '.') ELSE d.name END FROM x_documents d "
    "WHERE d.id = x_passages.document_id);\n"
    "DROP TRIGGER x_passages_ai;\n"
    "DROP TRIGGER x_passages_ad;\n"
    "DROP TRIGGER x_passages_au;\n"
    "DROP TABLE x_passages_fts;\n"
    "CREATE VIRTUAL TABLE x_passages_fts USING fts5(text, context, content='x_passages', "
    "content_rowid='id', tokenize=\"porter unicode61 categories 'L* N* Co M*'\");\n"
    "CREATE TRIGGER x_passages_ai AFTER INSERT ON x_passages BEGIN\n"
    "  INSERT INTO x_passages_fts(rowid, text, context) VALUES (new.id, new.text, new.context);\n"
    "END;\n"
    "CREATE TRIGGER x_passages_ad AFTER DELETE ON x_passages BEGIN\n"
    "  INSERT INTO x_passages_fts(x_passages_fts, rowid, text, context) VALUES ('delete', old.id, old.text, "
    "old.context);\n"
    "END;\n"
    "CREATE TRIGGER x_passages_au AFTER UPDATE OF text, context ON x_passages BEGIN\n"
    "  INSERT INTO x_passages_fts(x_passages_fts, rowid, text, context) VALUES ('delete', old.id, old.text, "
    "old.context);\n"
    "  INSERT INTO x_passages_fts(rowid, text, context) VALUES (new.id, new.text, new.context);\n"
    "END;\n"
    "INSERT INTO x_passages_fts(x_passages_fts) VALUES ('rebuild');",
};

// Reads the first column of every row that is left, so the statement must already be bound and
// must select the id first. No rows gives an empty list, not an error.
Result<std::vector<std::int64_t>> read_ids(Statement& stmt) {
    std::vector<std::int64_t> ids;
    while (TRY(stmt.step()))
        ids.push_back(TRY(stmt.required_int64(0)));
    return ids;
}

// Reads by position: the SELECTs in dataset_notes and read_note must both keep the order id,
// dataset_id, text, origin, created_at, updated_at. The statement must already stand on a row,
// since this does not step it.
Result<DatasetNote> note_from_row(const Statement& stmt) {
    DatasetNote note;
    note.id = TRY(stmt.required_int64(0));
    note.dataset_id = TRY(stmt.required_int64(1));
    note.text = TRY(stmt.required_text(2));
    note.origin = TRY(stmt.required_text(3));
    note.created_at = TRY(stmt.required_int64(4));
    note.updated_at = TRY(stmt.required_int64(5));
    return note;
}

// Shared by dataset_detail and read_model, so a column added to one SELECT has to be added to the
// other at the same position. The statement must already stand on a row.
Result<DatasetModel> model_from_row(const Statement& stmt) {
    DatasetModel model;
    model.id = TRY(stmt.required_int64(0));
    model.dataset_id = TRY(stmt.required_int64(1));
    model.name = TRY(stmt.required_text(2));
    model.kind = TRY(stmt.required_text(3));
    model.target = TRY(stmt.required_text(4));
    // Spec and metrics are kept as JSON text. Text that does not parse gives a default value here,
    // so one bad model does not fail the listing of its whole dataset.
    model.spec = parse_json_or_null(TRY(stmt.required_text(5)));
    model.metrics = parse_json_or_null(TRY(stmt.required_text(6)));
    model.data_version = TRY(stmt.required_int64(7));
    model.created_at = TRY(stmt.required_int64(8));
    return model;
}

// Tests for NULL before reading, so that a missing value becomes an empty optional, while an empty
// string stays a value that is present.
Result<std::optional<std::string>> optional_text(const Statement& stmt, int column) {
    if (stmt.is_null(column)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(stmt.required_text(column)));
}

// The same NULL test for integers: a document with no page count stays distinct from one with 0
// pages.
Result<std::optional<std::int64_t>> optional_int64(const Statement& stmt, int column) {
    if (stmt.is_null(column)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(stmt.required_int64(column)));
}

// A table name cannot be a bound parameter in SQL, so it is quoted into the text instead. IF
// EXISTS lets the drop succeed when the data table is already gone, and its catalogue row can then
// still be deleted.
Result<void> drop_generated_table(Connection& c, std::string_view name) {
    const std::string sql = "DROP TABLE IF EXISTS " + quote_ident(name);
    return c.execute_batch(sql.c_str());
}

}  // namespace

std::int64_t now_millis(const framework::Clock& clock) {
    return velmoran::store::now_ms(clock);
}

// Wraps the name in double quotes and doubles each quote inside it, which is how SQL writes a
// quote within an identifier: a"b becomes "a""b". Without the doubling, the inner quote would end
// the name and the rest would be read as SQL.
std::string quote_ident(std::string_view name) {
    std::string out;
    // Room for the name and its two outer quotes; each doubled quote inside adds one character
    // more, and the string grows for it.
    out.reserve(name.size() + 2);
    out += '"';
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// Drops the parse error on purpose of its callers' reads: they get a default value in its place
// and cannot tell from the result that the text was unreadable.
json::Value parse_json_or_null(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return json::Value();
    return std::move(*parsed);
}

// Takes over the connection, but keeps only a pointer to the clock, so the clock must outlive the
// store. The connection sits behind a shared pointer, so other holders can keep it alive after
// this object is gone.
DataStore::DataStore(std::filesystem::path path_in, Connection connection, const framework::Clock& clock)
    : path(std::move(path_in)),
      conn(std::make_shared<Guarded<Connection>>(std::move(connection))),
      clock_(&clock) {
    // Uses the member, since path_in has been moved from by now. The files folder sits beside the
    // database: a database at data/x.db gives data/ followed by kFilesFolder, and a bare x.db
    // gives kFilesFolder relative to the working directory.
    const auto parent = path.parent_path();
    files = parent.empty() ? std::filesystem::path(kFilesFolder) : parent / kFilesFolder;
}

// Hands out a connection only after the steps have run; if opening or a step fails, the caller
// gets the error and no connection. The other methods count on this, because their SQL names
// columns that later steps add, such as pinned.
Result<Connection> DataStore::open(const std::filesystem::path& path) {
    auto connection = TRY(velmoran::store::open_connection(path));
    TRY(velmoran::store::run_migration_steps(connection, kSteps));
    return connection;
}

// ---- edits ---------------------------------------------------------------------------------------

Result<std::vector<std::string>> DataStore::table_names(Connection& c, const std::vector<std::int64_t>& ids) {
    // Names come grouped in the order of the ids given. An id with no tables, or one that does not
    // exist, adds nothing.
    std::vector<std::string> names;
    auto stmt = TRY(c.prepare("SELECT sql_name FROM x_tables WHERE dataset_id = ?1"));
    for (std::int64_t id : ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the bind on each round.
        stmt.reset();
        stmt.bind(1, id);
        while (TRY(stmt.step()))
            names.push_back(TRY(stmt.required_text(0)));
    }
    return names;
}

// Removes the generated data table and its catalogue row as one change: if either part fails, the
// transaction keeps a row from naming a table that is gone, or a table from being left with no
// row. An unknown id ends with the no-rows error before anything is changed.
Result<void> DataStore::delete_table(Connection& c, std::int64_t table_id, std::int64_t now) {
    return c.transaction([&]() -> Result<void> {
        std::string sql_name;
        std::int64_t dataset_id = 0;
        {
            // The inner scope closes this SELECT before the drop below. It is stepped only once
            // and so is still open, and SQLite refuses DROP TABLE while a read is open on the same
            // connection. The dataset id is also fetched here, as it cannot be looked up once the
            // row is deleted.
            auto find = TRY(c.prepare("SELECT sql_name, dataset_id FROM x_tables WHERE id = ?1"));
            find.bind(1, table_id);
            if (!TRY(find.step())) return no_rows();
            sql_name = TRY(find.required_text(0));
            dataset_id = TRY(find.required_int64(1));
        }
        TRY(drop_generated_table(c, sql_name));
        // The schema's cascades take the table's columns, its chat bindings and its links with it,
        // including links from other tables that point to it.
        auto remove = TRY(c.prepare("DELETE FROM x_tables WHERE id = ?1"));
        TRY(remove.bind(1, table_id).run());
        // Losing a table changes the dataset's data, so its version moves on. A model saved at
        // version 3 keeps data_version 3 while the dataset goes to 4, and the difference shows
        // that the model was made from earlier data.
        auto bump =
            TRY(c.prepare("UPDATE x_datasets SET version = version + 1, updated_at = ?2 WHERE id = ?1"));
        TRY(bump.bind(1, dataset_id).bind(2, now).run());
        return {};
    });
}

// Returns the stored file names of the dataset's documents, because only database rows are removed
// here and the files on disk are left to the caller. An unknown id deletes nothing and returns an
// empty list.
Result<std::vector<std::string>> DataStore::delete_dataset(Connection& c, std::int64_t id) {
    return c.transaction([&]() -> Result<std::vector<std::string>> {
        // Generated tables are tied to the dataset only by the names in x_tables, so no cascade
        // reaches them. They must be dropped while those rows still exist.
        for (const std::string& name : TRY(table_names(c, {id})))
            TRY(drop_generated_table(c, name));
        std::vector<std::string> files;
        {
            // Must run before the delete, which cascades to x_documents and takes these names with
            // it. Documents without a file are left out by the NULL test.
            auto stmt =
                TRY(c.prepare("SELECT file FROM x_documents WHERE dataset_id = ?1 AND file IS NOT NULL"));
            stmt.bind(1, id);
            while (TRY(stmt.step()))
                files.push_back(TRY(stmt.required_text(0)));
        }
        auto remove = TRY(c.prepare("DELETE FROM x_datasets WHERE id = ?1"));
        TRY(remove.bind(1, id).run());
        return files;
    });
}

// Leaves updated_at and version alone, so switching the flag neither moves the dataset in the
// listing nor makes its saved models look out of date.
Result<void> DataStore::set_local_only(Connection& c, std::int64_t id, bool on) {
    auto stmt = TRY(c.prepare("UPDATE x_datasets SET local_only = ?2 WHERE id = ?1"));
    return stmt.bind(1, id).bind(2, std::int64_t{on ? 1 : 0}).run();
}

// Sets updated_at, by which list_datasets sorts, but not version, since a new name leaves the data
// as it was.
Result<void> DataStore::rename(Connection& c, std::int64_t id, std::string_view name, std::int64_t now) {
    auto stmt = TRY(c.prepare("UPDATE x_datasets SET name = ?2, updated_at = ?3 WHERE id = ?1"));
    return stmt.bind(1, id).bind(2, name).bind(3, now).run();
}

// Table id and position together are the primary key, so at most one row changes. An empty
// optional clears the description, which dataset_detail then reads back as absent.
Result<void> DataStore::describe_column(Connection& c, std::int64_t table_id, std::int64_t position,
                                        const std::optional<std::string>& description) {
    auto stmt = TRY(c.prepare("UPDATE x_columns SET description = ?3 WHERE table_id = ?1 AND position = ?2"));
    TRY(stmt.bind(1, table_id).bind(2, position).bind(3, description).run());
    // SQLite counts the rows an UPDATE matched, even where the new value equals the old one. Zero
    // therefore means that there is no such column, not that the description was unchanged.
    if (c.changes() == 0) return no_rows();
    return {};
}

// ---- listing -------------------------------------------------------------------------------------

Result<std::vector<Dataset>> DataStore::list_datasets(Connection& c) {
    // The ids are read to the end first, so this statement is closed before dataset_detail runs
    // its own queries for each one.
    std::vector<std::int64_t> ids;
    {
        // Most recently updated first; the id settles ties, so datasets changed in the same
        // millisecond keep a fixed order.
        auto stmt = TRY(c.prepare("SELECT id FROM x_datasets ORDER BY updated_at DESC, id DESC"));
        ids = TRY(read_ids(stmt));
    }
    std::vector<Dataset> datasets;
    datasets.reserve(ids.size());
    // One dataset that cannot be read fails the whole listing; no partial list is returned.
    for (std::int64_t id : ids)
        datasets.push_back(TRY(dataset_detail(c, id)));
    return datasets;
}

// Puts the whole dataset together from separate queries: the dataset row first, as the test that
// the id exists, then tables, columns and links, notes, documents and models. After that first
// test, an empty result just leaves its list empty.
Result<Dataset> DataStore::dataset_detail(Connection& c, std::int64_t id) {
    Dataset dataset;
    {
        auto stmt = TRY(c.prepare(
            "SELECT id, name, local_only, version, created_at, updated_at FROM x_datasets WHERE id = ?1"));
        stmt.bind(1, id);
        if (!TRY(stmt.step())) return no_rows();
        dataset.id = TRY(stmt.required_int64(0));
        dataset.name = TRY(stmt.required_text(1));
        dataset.local_only = TRY(stmt.required_bool(2));
        dataset.version = TRY(stmt.required_int64(3));
        dataset.created_at = TRY(stmt.required_int64(4));
        dataset.updated_at = TRY(stmt.required_int64(5));
    }
    {
        // Only the table rows are gathered in this pass. Their columns and links are filled in
        // below, after this statement has closed.
        auto stmt =
            TRY(c.prepare("SELECT id, sql_name, label, source, row_count, skipped FROM x_tables "
                          "WHERE dataset_id = ?1 ORDER BY id"));
        stmt.bind(1, id);
        while (TRY(stmt.step())) {
            DatasetTable table;
            table.id = TRY(stmt.required_int64(0));
            table.name = TRY(stmt.required_text(1));
            table.label = TRY(stmt.required_text(2));
            table.source = TRY(stmt.required_text(3));
            table.rows = TRY(stmt.required_int64(4));
            table.skipped = TRY(stmt.required_int64(5));
            dataset.tables.push_back(std::move(table));
        }
    }
    for (DatasetTable& table : dataset.tables) {
        {
            // Ordered by position, the number that describe_column uses to find a column.
            auto stmt =
                TRY(c.prepare("SELECT position, sql_name, label, kind, description, unreadable, profile "
                              "FROM x_columns WHERE table_id = ?1 ORDER BY position"));
            stmt.bind(1, table.id);
            while (TRY(stmt.step())) {
                DatasetColumn column;
                column.position = TRY(stmt.required_int64(0));
                column.name = TRY(stmt.required_text(1));
                column.label = TRY(stmt.required_text(2));
                column.kind = TRY(stmt.required_text(3));
                column.description = TRY(optional_text(stmt, 4));
                column.unreadable = TRY(stmt.required_int64(5));
                column.profile = parse_json_or_null(TRY(stmt.required_text(6)));
                table.columns.push_back(std::move(column));
            }
        }
        // The link stores the id of the table it refers to, and the join turns that into its SQL
        // name, the form a query needs. The confirmed flag is not selected, so unconfirmed links
        // are listed along with confirmed ones.
        auto stmt =
            TRY(c.prepare("SELECT l.column_name, t.sql_name, l.ref_column FROM x_links l "
                          "JOIN x_tables t ON t.id = l.ref_table_id WHERE l.table_id = ?1 "
                          "ORDER BY l.column_name"));
        stmt.bind(1, table.id);
        while (TRY(stmt.step())) {
            ColumnLink link;
            link.column = TRY(stmt.required_text(0));
            link.table = TRY(stmt.required_text(1));
            link.ref_column = TRY(stmt.required_text(2));
            table.links.push_back(std::move(link));
        }
    }
    dataset.notes = TRY(dataset_notes(c, id));
    {
        // The passage count and the preview are worked out per document by subqueries. The preview
        // is the first 240 characters of the passage with the lowest position; COALESCE turns the
        // NULL of a document without passages into an empty string, because column 8 is read as
        // required text.
        auto stmt = TRY(
            c.prepare("SELECT d.id, d.name, d.kind, d.pages, d.unit, d.chars, "
                      "(SELECT COUNT(*) FROM x_passages p WHERE p.document_id = d.id), d.described, "
                      "COALESCE((SELECT substr(p.text, 1, 240) FROM x_passages p WHERE p.document_id = d.id "
                      "ORDER BY p.position LIMIT 1), ''), d.created_at, d.pinned "
                      "FROM x_documents d WHERE d.dataset_id = ?1 ORDER BY d.id"));
        stmt.bind(1, id);
        while (TRY(stmt.step())) {
            DatasetDocument document;
            document.id = TRY(stmt.required_int64(0));
            document.name = TRY(stmt.required_text(1));
            document.kind = TRY(stmt.required_text(2));
            // Pages and unit may be NULL in the schema, unlike the other columns read here, so
            // they need the optional readers.
            document.pages = TRY(optional_int64(stmt, 3));
            document.unit = TRY(optional_text(stmt, 4));
            document.chars = TRY(stmt.required_int64(5));
            document.passages = TRY(stmt.required_int64(6));
            document.described = TRY(stmt.required_bool(7));
            document.preview = TRY(stmt.required_text(8));
            document.created_at = TRY(stmt.required_int64(9));
            document.pinned = TRY(stmt.required_bool(10));
            dataset.documents.push_back(std::move(document));
        }
    }
    // Newest model first, with the id settling equal times. The column order is the one
    // model_from_row expects.
    auto stmt =
        TRY(c.prepare("SELECT id, dataset_id, name, kind, target, spec, metrics, data_version, "
                      "created_at FROM x_models WHERE dataset_id = ?1 ORDER BY created_at DESC, id DESC"));
    stmt.bind(1, id);
    while (TRY(stmt.step()))
        dataset.models.push_back(TRY(model_from_row(stmt)));
    return dataset;
}

// In id order. A dataset that does not exist gives an empty list here; dataset_detail has already
// ruled that out before it calls this.
Result<std::vector<DatasetNote>> DataStore::dataset_notes(Connection& c, std::int64_t id) {
    auto stmt =
        TRY(c.prepare("SELECT id, dataset_id, text, origin, created_at, updated_at FROM x_notes "
                      "WHERE dataset_id = ?1 ORDER BY id"));
    stmt.bind(1, id);
    std::vector<DatasetNote> notes;
    while (TRY(stmt.step()))
        notes.push_back(TRY(note_from_row(stmt)));
    return notes;
}

// ---- notes ---------------------------------------------------------------------------------------

Result<DatasetNote> DataStore::add_note(Connection& c, std::int64_t dataset_id, std::string_view text,
                                        std::string_view origin, std::optional<std::int64_t> restore_id,
                                        std::int64_t now) {
    // Stays empty unless the wanted id is free. An empty id is stored as NULL, and SQLite then
    // picks a row id for the INTEGER PRIMARY KEY itself. So restoring note 7 gives back id 7 if no
    // note has it; if it is taken, the note is still added, under another id, and callers should
    // use the id in the returned note.
    std::optional<std::int64_t> id;
    if (restore_id) {
        auto taken = TRY(c.prepare("SELECT COUNT(*) FROM x_notes WHERE id = ?1"));
        taken.bind(1, *restore_id);
        if (!TRY(taken.step())) return no_rows();
        if (TRY(taken.required_int64(0)) == 0) id = restore_id;
    }
    {
        // Parameter 5 fills both times, so a restored note also starts with now as its creation
        // time. The schema accepts only 'user' or 'model' as origin, and the insert fails for
        // other text.
        auto insert =
            TRY(c.prepare("INSERT INTO x_notes (id, dataset_id, text, origin, created_at, updated_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
        TRY(insert.bind(1, id).bind(2, dataset_id).bind(3, text).bind(4, origin).bind(5, now).run());
    }
    // The row id is that of the latest insert on this connection, so no other insert may come
    // between. Reading the row back returns what was stored, including an id chosen by SQLite.
    return read_note(c, c.last_insert_rowid());
}

Result<DatasetNote> DataStore::update_note(Connection& c, std::int64_t id, std::string_view text,
                                           std::int64_t now) {
    {
        auto stmt = TRY(c.prepare("UPDATE x_notes SET text = ?2, updated_at = ?3 WHERE id = ?1"));
        TRY(stmt.bind(1, id).bind(2, text).bind(3, now).run());
    }
    // The count belongs to the latest write on the connection, so it must be checked before
    // another one runs. Zero means that no note has this id.
    if (c.changes() == 0) return no_rows();
    return read_note(c, id);
}

// Shared by add_note and update_note to return the note as stored; a missing id is an error here,
// unlike in dataset_notes.
Result<DatasetNote> DataStore::read_note(Connection& c, std::int64_t id) {
    auto stmt = TRY(
        c.prepare("SELECT id, dataset_id, text, origin, created_at, updated_at FROM x_notes WHERE id = ?1"));
    stmt.bind(1, id);
    if (!TRY(stmt.step())) return no_rows();
    return note_from_row(stmt);
}

// Deleting an id that is not there matches no row and still succeeds, so a repeated delete does no
// harm.
Result<void> DataStore::delete_note(Connection& c, std::int64_t id) {
    auto stmt = TRY(c.prepare("DELETE FROM x_notes WHERE id = ?1"));
    return stmt.bind(1, id).run();
}

// ---- saved models --------------------------------------------------------------------------------

Result<DatasetModel> DataStore::save_model(Connection& c, std::int64_t dataset_id, std::string_view name,
                                           std::string_view kind, std::string_view target,
                                           std::string_view spec, std::string_view metrics,
                                           std::int64_t now) {
    // Replaces the model of the same name as one change: if the insert fails, the transaction
    // keeps the earlier model. The dataset's version is read in the same transaction, so the
    // stored data_version belongs to the state in which the model was saved.
    return c.transaction([&]() -> Result<DatasetModel> {
        std::int64_t version = 0;
        {
            auto stmt = TRY(c.prepare("SELECT version FROM x_datasets WHERE id = ?1"));
            stmt.bind(1, dataset_id);
            // A missing dataset stops the save before the delete below has touched anything.
            if (!TRY(stmt.step())) return no_rows();
            version = TRY(stmt.required_int64(0));
        }
        {
            // The schema has no unique rule on dataset and name, so this delete is what keeps one
            // model per name. The comparison is exact: Sales and sales are two models. The
            // replacement is a new row, so an id held from before the save should not be used for
            // it.
            auto stmt = TRY(c.prepare("DELETE FROM x_models WHERE dataset_id = ?1 AND name = ?2"));
            TRY(stmt.bind(1, dataset_id).bind(2, name).run());
        }
        {
            auto stmt =
                TRY(c.prepare("INSERT INTO x_models (dataset_id, name, kind, target, spec, metrics, "
                              "data_version, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
            TRY(stmt.bind(1, dataset_id)
                    .bind(2, name)
                    .bind(3, kind)
                    .bind(4, target)
                    .bind(5, spec)
                    .bind(6, metrics)
                    .bind(7, version)
                    .bind(8, now)
                    .run());
        }
        // The result comes from the stored row, so spec and metrics, passed in as text, are
        // returned as parsed JSON.
        return read_model(c, c.last_insert_rowid());
    });
}

Result<DatasetModel> DataStore::read_model(Connection& c, std::int64_t id) {
    auto stmt =
        TRY(c.prepare("SELECT id, dataset_id, name, kind, target, spec, metrics, data_version, "
                      "created_at FROM x_models WHERE id = ?1"));
    stmt.bind(1, id);
    if (!TRY(stmt.step())) return no_rows();
    return model_from_row(stmt);
}

Result<void> DataStore::delete_model(Connection& c, std::int64_t id) {
    auto stmt = TRY(c.prepare("DELETE FROM x_models WHERE id = ?1"));
    return stmt.bind(1, id).run();
}

// ---- chat bindings -------------------------------------------------------------------------------

Result<void> DataStore::set_chat_sources(Connection& c, std::string_view conversation_id,
                                         const ChatSources& sources) {
    // One delete for each binding table. A new kind of binding needs an entry here and another in
    // prune_chats, or its rows would outlive the selection or the chat.
    static constexpr std::array kClear{
        "DELETE FROM x_chat_datasets WHERE conversation_id = ?1",
        "DELETE FROM x_chat_documents WHERE conversation_id = ?1",
        "DELETE FROM x_chat_tables WHERE conversation_id = ?1",
        "DELETE FROM x_chat_all WHERE conversation_id = ?1",
    };
    // The statements passed in select the id from its own table, so an id that no longer exists
    // inserts nothing; OR IGNORE alone would not help, as it does not cover foreign key failures.
    // It does cover repeats: for datasets 4, 4 and 9, with 9 deleted, a single row for 4 is
    // stored.
    const auto insert_each = [&](const char* sql, const std::vector<std::int64_t>& ids) -> Result<void> {
        auto stmt = TRY(c.prepare(sql));
        for (std::int64_t id : ids) {
            stmt.reset();
            TRY(stmt.bind(1, conversation_id).bind(2, id).run());
        }
        return {};
    };
    // Replaces the whole selection and does not merge with the old one: everything bound to the
    // chat is cleared, then the given sources are added. Empty sources therefore unbind the chat,
    // and a failure midway leaves the former selection in place.
    return c.transaction([&]() -> Result<void> {
        for (const char* sql : kClear) {
            auto stmt = TRY(c.prepare(sql));
            TRY(stmt.bind(1, conversation_id).run());
        }
        // The flag is stored as the mere presence of a row. The id lists below are stored whether
        // or not it is set, so both can be read back later.
        if (sources.all) {
            auto stmt = TRY(c.prepare("INSERT INTO x_chat_all (conversation_id) VALUES (?1)"));
            TRY(stmt.bind(1, conversation_id).run());
        }
        TRY(
            insert_each("INSERT OR IGNORE INTO x_chat_datasets (conversation_id, dataset_id) "
                        "SELECT ?1, id FROM x_datasets WHERE id = ?2",
                        sources.datasets));
        TRY(
            insert_each("INSERT OR IGNORE INTO x_chat_documents (conversation_id, document_id) "
                        "SELECT ?1, id FROM x_documents WHERE id = ?2",
                        sources.documents));
        TRY(
            insert_each("INSERT OR IGNORE INTO x_chat_tables (conversation_id, table_id) "
                        "SELECT ?1, id FROM x_tables WHERE id = ?2",
                        sources.tables));
        return {};
    });
}

// A conversation with nothing bound, or one never seen, gives a false flag and three empty lists,
// not an error. Ids come back in ascending order, whatever order they were set in.
Result<ChatSources> DataStore::chat_sources(Connection& c, std::string_view conversation_id) {
    ChatSources sources;
    {
        auto stmt = TRY(c.prepare("SELECT COUNT(*) FROM x_chat_all WHERE conversation_id = ?1"));
        stmt.bind(1, conversation_id);
        if (!TRY(stmt.step())) return no_rows();
        // COUNT gives a row even when nothing matches, and the primary key on conversation_id
        // limits it to 0 or 1.
        sources.all = TRY(stmt.required_int64(0)) > 0;
    }
    sources.datasets = TRY(
        bound_ids(c, "SELECT dataset_id FROM x_chat_datasets WHERE conversation_id = ?1 ORDER BY dataset_id",
                  conversation_id));
    sources.documents = TRY(bound_ids(
        c, "SELECT document_id FROM x_chat_documents WHERE conversation_id = ?1 ORDER BY document_id",
        conversation_id));
    sources.tables =
        TRY(bound_ids(c, "SELECT table_id FROM x_chat_tables WHERE conversation_id = ?1 ORDER BY table_id",
                      conversation_id));
    return sources;
}

// The SQL must take the conversation id as its first parameter and select the bound id as its
// first column, where read_ids looks for it.
Result<std::vector<std::int64_t>> DataStore::bound_ids(Connection& c, const char* sql,
                                                       std::string_view conversation_id) {
    auto stmt = TRY(c.prepare(sql));
    stmt.bind(1, conversation_id);
    return read_ids(stmt);
}

// Deletes the bindings of every conversation not in keep, so an empty keep removes them all. The
// result counts binding rows, not conversations: a dropped chat bound to two datasets and one
// table adds 3.
Result<std::uint64_t> DataStore::prune_chats(Connection& c, const std::vector<std::string>& keep) {
    static constexpr std::array kPrune{
        "DELETE FROM x_chat_datasets WHERE conversation_id NOT IN (SELECT id FROM keep_chats)",
        "DELETE FROM x_chat_documents WHERE conversation_id NOT IN (SELECT id FROM keep_chats)",
        "DELETE FROM x_chat_tables WHERE conversation_id NOT IN (SELECT id FROM keep_chats)",
        "DELETE FROM x_chat_all WHERE conversation_id NOT IN (SELECT id FROM keep_chats)",
    };
    return c.transaction([&]() -> Result<std::uint64_t> {
        // The ids go through a temporary table because a list of varying length cannot be bound to
        // one parameter. The DELETE makes sure it starts empty even if the table is already there;
        // a leftover id would keep its chat's bindings.
        TRY(
            c.execute_batch("CREATE TEMP TABLE IF NOT EXISTS keep_chats (id TEXT PRIMARY KEY); "
                            "DELETE FROM keep_chats;"));
        // The kept statements that name keep_chats are compiled again by the engine when they next run,
        // since the table is dropped at the end of every prune and made anew at the start of the next.
        std::uint64_t removed = 0;
        for (const std::string& id : keep) {
            // OR IGNORE lets the same id appear twice in keep without failing on the primary key.
            auto stmt = TRY(c.prepare("INSERT OR IGNORE INTO keep_chats (id) VALUES (?1)"));
            TRY(stmt.bind(1, id).run());
        }
        for (const char* sql : kPrune) {
            auto stmt = TRY(c.prepare(sql));
            TRY(stmt.run());
            // Read straight after each delete, since the next statement replaces the count.
            removed += static_cast<std::uint64_t>(c.changes());
        }
        // Runs after the statements above have left their scopes, as SQLite does not drop a table
        // that a running statement still uses.
        TRY(c.execute_batch("DROP TABLE keep_chats;"));
        return removed;
    });
}

}  // namespace velmoran::data::store
