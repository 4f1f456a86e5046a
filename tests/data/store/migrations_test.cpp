// Opening data.sqlite: a fresh file against the golden schema, files left at every earlier version, the
// passage context filled by the last step, a step that fails and is tried again, and versions that are
// left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/store/support.h"
#include "framework/headless.h"
#include "lib/setup.h"

namespace velmoran::datastore_test {
namespace {

// The schema as each earlier build left it: what an old build ran to reach version k (index k-1),
// written out here rather than taken from the store.
const std::vector<std::string> kHistory = {
    "CREATE TABLE x_datasets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, local_only INTEGER NOT NULL "
    "DEFAULT 0, version INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, updated_at INTEGER NOT "
    "NULL);"
    "CREATE TABLE x_tables (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON "
    "DELETE CASCADE, sql_name TEXT NOT NULL UNIQUE, label TEXT NOT NULL, source TEXT NOT NULL, row_count "
    "INTEGER NOT NULL DEFAULT 0, skipped INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);"
    "CREATE TABLE x_columns (table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, position "
    "INTEGER NOT NULL, sql_name TEXT NOT NULL, label TEXT NOT NULL, kind TEXT NOT NULL, description TEXT, "
    "unreadable INTEGER NOT NULL DEFAULT 0, profile TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (table_id, "
    "position));"
    "CREATE TABLE x_links (table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, column_name "
    "TEXT NOT NULL, ref_table_id INTEGER NOT NULL REFERENCES x_tables(id) ON DELETE CASCADE, ref_column TEXT "
    "NOT NULL, confirmed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (table_id, column_name, ref_table_id));"
    "CREATE TABLE x_notes (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON "
    "DELETE CASCADE, text TEXT NOT NULL, origin TEXT NOT NULL CHECK (origin IN ('user', 'model')), "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
    "CREATE TABLE x_models (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) ON "
    "DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL, target TEXT NOT NULL, spec TEXT NOT NULL, "
    "metrics TEXT NOT NULL, data_version INTEGER NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE x_chat_datasets (conversation_id TEXT NOT NULL, dataset_id INTEGER NOT NULL REFERENCES "
    "x_datasets(id) ON DELETE CASCADE, PRIMARY KEY (conversation_id, dataset_id));",

    "CREATE TABLE x_documents (id INTEGER PRIMARY KEY, dataset_id INTEGER NOT NULL REFERENCES x_datasets(id) "
    "ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('document', 'image')), pages "
    "INTEGER, unit TEXT, file TEXT, chars INTEGER NOT NULL DEFAULT 0, described INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE x_passages (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL REFERENCES "
    "x_documents(id) ON DELETE CASCADE, page INTEGER, position INTEGER NOT NULL, text TEXT NOT NULL);"
    "CREATE INDEX x_passages_by_document ON x_passages(document_id);"
    "CREATE VIRTUAL TABLE x_passages_fts USING fts5(text, content='x_passages', content_rowid='id', "
    "tokenize='porter unicode61');"
    "CREATE TRIGGER x_passages_ai AFTER INSERT ON x_passages BEGIN INSERT INTO x_passages_fts(rowid, text) "
    "VALUES (new.id, new.text); END;"
    "CREATE TRIGGER x_passages_ad AFTER DELETE ON x_passages BEGIN INSERT INTO "
    "x_passages_fts(x_passages_fts, "
    "rowid, text) VALUES ('delete', old.id, old.text); END;"
    "CREATE TRIGGER x_passages_au AFTER UPDATE OF text ON x_passages BEGIN INSERT INTO "
    "x_passages_fts(x_passages_fts, rowid, text) VALUES ('delete', old.id, old.text); INSERT INTO "
    "x_passages_fts(rowid, text) VALUES (new.id, new.text); END;",

    "CREATE TABLE x_chat_all (conversation_id TEXT PRIMARY KEY);"
    "CREATE TABLE x_chat_documents (conversation_id TEXT NOT NULL, document_id INTEGER NOT NULL REFERENCES "
    "x_documents(id) ON DELETE CASCADE, PRIMARY KEY (conversation_id, document_id));"
    "CREATE TABLE x_chat_tables (conversation_id TEXT NOT NULL, table_id INTEGER NOT NULL REFERENCES "
    "x_tables(id) ON DELETE CASCADE, PRIMARY KEY (conversation_id, table_id));",

    "ALTER TABLE x_documents ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;",
};

// Builds a file as it stood at the given version by running the steps from 1 up to it: version 2
// runs entries 0 and 1. Version 0 runs none and leaves a file without tables. The version must lie
// between 0 and the size of kHistory, which is 4, as the index isn't checked.
void write_version(const fs::path& file, int version) {
    RawFile raw(file);
    for (int step = 1; step <= version; ++step)
        raw.exec(kHistory[static_cast<std::size_t>(step - 1)]);
    // The history entries don't set the version themselves, so it is written here. Otherwise the
    // store would take the file for version 0 and create the tables again.
    raw.exec("PRAGMA user_version = " + std::to_string(version));
}

// What the schema is made of, whatever the spelling of the statements that made it: every object, each
// table's columns and foreign keys, and the triggers' bodies.
std::vector<std::string> shape(const fs::path& file) {
    RawFile raw(file);
    std::vector<std::string> out;
    // Sorting by type and name makes the result independent of the order in which the objects were
    // created.
    for (const auto& row : raw.rows("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name"))
        out.push_back(row);
    // FTS5 keeps its own tables under names that begin with x_passages_fts. They are already in
    // the list of objects above, and their columns are left out here.
    for (const auto& table :
         raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'x_%' "
                  "AND name NOT LIKE 'x_passages_fts%' ORDER BY name")) {
        // These rows include each column's position, type, default and key flag, so column order
        // counts. ALTER TABLE adds a column at the end, and a fresh schema has to declare it in
        // that same place to compare equal.
        for (const auto& column : raw.rows("SELECT * FROM pragma_table_info('" + table + "')"))
            out.push_back(table + " column " + column);
        for (const auto& key : raw.rows("SELECT * FROM pragma_foreign_key_list('" + table + "')"))
            out.push_back(table + " references " + key);
    }
    // Triggers are the one kind compared by their SQL text, so a difference in spacing between an
    // upgrade step and the fresh schema makes the shapes differ.
    for (const auto& sql : raw.rows("SELECT sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name"))
        out.push_back(sql);
    return out;
}

// The sqlite3 shell's .schema of the file.
std::string shell_schema(const fs::path& file) {
    // The single quotes let the path contain spaces, but the path itself must not contain a single
    // quote.
    const std::string command = "sqlite3 '" + file.string() + "' .schema";
    FILE* pipe = popen(command.c_str(), "r");
    // Returning a marker lets the comparison with the golden file fail and show this text.
    if (!pipe) return "<no sqlite3>";
    std::string out;
    char buffer[4096];
    // fread gives 0 at the end of the output, which ends the loop. The buffer isn't
    // null-terminated, so exactly n bytes are appended.
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Reads the bytes unchanged. A file that can't be opened gives an empty string and no exception,
// so a missing golden file appears as a schema mismatch.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Opening also brings the schema up to date, so a test that only wants a migrated file can call
// this and drop the result.
Result<velmoran::store::Connection> open(const fs::path& file) {
    return DataStore::open(file);
}

TEST(DataStoreOpen, AFreshStartCreatesTheGoldenSchemaAtVersionFive) {
    App app;
    ASSERT_TRUE(fs::exists(app.file()));
    EXPECT_EQ(app.file().filename(), "data.sqlite");
    EXPECT_EQ(app.store().files, app.file().parent_path() / "data-files");
    EXPECT_FALSE(fs::exists(app.store().files));  // made by the first writer of a picture, not here
    EXPECT_EQ(app.raw().one("PRAGMA user_version"), "5");
    // WAL mode is stored in the database file, so a separate raw connection sees what the store
    // chose.
    EXPECT_EQ(app.raw().one("PRAGMA journal_mode"), "wal");
    // This compares the text byte for byte, unlike shape(). A respelled statement or a changed
    // order needs a new golden file even when the resulting tables are the same.
    EXPECT_EQ(shell_schema(app.file()), read_file(VELMORAN_DATASTORE_GOLDEN));
}

TEST(DataStoreOpen, FilesAtEveryEarlierVersionUpgradeToTheFreshShape) {
    TempDir dir;
    const fs::path fresh = dir.path() / "fresh.sqlite";
    ASSERT_TRUE(open(fresh));
    const auto expected = shape(fresh);
    // Version 0 has to go through all the steps and version 4 only through the last one, so each
    // step is run from a file left by the one before it as well as in a longer chain.
    for (int version = 0; version <= 4; ++version) {
        const fs::path file = dir.path() / ("v" + std::to_string(version) + ".sqlite");
        write_version(file, version);
        auto opened = open(file);
        // The streamed message is evaluated only when the assertion fails, so error() isn't called
        // on a successful result.
        ASSERT_TRUE(opened) << version << ": " << opened.error().message;
        EXPECT_EQ(RawFile(file).one("PRAGMA user_version"), "5") << version;
        EXPECT_EQ(shape(file), expected) << "from version " << version;
    }
}

TEST(DataStoreOpen, ForeignKeysAreOnForEveryOpenNotOnlyTheFirst) {
    TempDir dir;
    const fs::path file = dir.path() / "data.sqlite";
    ASSERT_TRUE(open(file));
    // SQLite's foreign key switch belongs to the connection and isn't saved in the file. Turning
    // it on only while migrating would leave this second open without cascading deletes.
    auto again = open(file);  // nothing to migrate this time
    ASSERT_TRUE(again);
    // The question has to go through the opened connection itself, because a RawFile would report
    // its own setting.
    auto stmt = again->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(stmt);
    // step() gives true when there is a row. value_or(false) makes an error and an empty result
    // fail alike, before the column is read.
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->int64(0), 1);
}

TEST(DataStoreOpen, VersionTwoPassagesGetTheirDocumentsNameAsContext) {
    struct Case {
        std::string_view name;
        std::string_view context;
    };
    // The context is the name without its last extension: "archive.tar.gz" loses only ".gz". Dots
    // left at the end go too, so "x..y" becomes "x" and not "x.". Where cutting would leave
    // nothing, as with ".env", the whole name stays.
    const Case cases[] = {
        {"report.final.pdf", "report.final"},
        {"archive.tar.gz", "archive.tar"},
        {"Q3 Sales.xlsx", "Q3 Sales"},
        {"draft.", "draft"},
        {"x..y", "x"},
        {".env", ".env"},
        {"notes", "notes"},
    };
    TempDir dir;
    const fs::path file = dir.path() / "data.sqlite";
    // Version 2 is the first with documents and passages, and its passages have no context column
    // yet.
    write_version(file, 2);
    {
        RawFile raw(file);
        raw.exec("INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'd', 0, 0)");
        int id = 0;
        for (const Case& c : cases) {
            // Document and passage share one id, counted from 1 in the order of the cases. The
            // checks below rely on this: 1 is the report, 2 the archive and 7 the notes.
            ++id;
            raw.exec("INSERT INTO x_documents (id, dataset_id, name, kind, created_at) VALUES (" +
                     std::to_string(id) + ", 1, '" + std::string(c.name) + "', 'document', 0)");
            // The version 2 trigger indexes only the text of this row. The text says "zebras" and
            // the searches say "zebra"; the porter tokenizer reduces both to the same stem.
            raw.exec("INSERT INTO x_passages (id, document_id, position, text) VALUES (" +
                     std::to_string(id) + ", " + std::to_string(id) + ", 0, 'passage about zebras')");
        }
    }
    ASSERT_TRUE(open(file));
    RawFile raw(file);
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        EXPECT_EQ(raw.one("SELECT context FROM x_passages WHERE id = " + std::to_string(id)), c.context)
            << c.name;
    }
    // The rebuilt index covers the old passages' text and their new context.
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_passages_fts WHERE x_passages_fts MATCH 'zebra'"), "7");
    // The prefix limits the search to the context column. The tokenizer splits "archive.tar" at
    // the dot, so "archive" alone finds document 2.
    EXPECT_EQ(raw.one("SELECT rowid FROM x_passages_fts WHERE x_passages_fts MATCH 'context:archive'"), "2");
    // And the new triggers keep it in step.
    raw.exec("UPDATE x_passages SET context = 'giraffe' WHERE id = 7");
    // Only the context changed here. The version 2 trigger fired on updates of text alone, so this
    // row is found only if the upgrade replaced that trigger.
    EXPECT_EQ(raw.one("SELECT rowid FROM x_passages_fts WHERE x_passages_fts MATCH 'giraffe'"), "7");
    // The index doesn't follow its content table by itself; a trigger has to remove the entry. One
    // of the seven passages goes, leaving six matches.
    raw.exec("DELETE FROM x_passages WHERE id = 1");
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_passages_fts WHERE x_passages_fts MATCH 'zebra'"), "6");
}

TEST(DataStoreOpen, AFailedStepKeepsTheStepsBeforeItAndIsTriedAgainNextTime) {
    TempDir dir;
    const framework::Paths paths = [&] {
        framework::Paths p;
        p.app_id = "com.velmoran.app.test";
        p.home = dir.path() / "home";
        p.data_dir = dir.path() / "data";
        p.log_dir = dir.path() / "logs";
        p.runtime_dir = dir.path() / "run";
        fs::create_directories(p.runtime_dir);
        // Replacing the permissions gives exactly owner-only access, whatever the process's umask
        // left on the new folder.
        fs::permissions(p.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
        // Needed before write_version, because SQLite creates a missing file but not a missing
        // folder.
        fs::create_directories(p.data_dir);
        return p;
    }();
    const fs::path file = paths.data_dir / "data.sqlite";
    write_version(file, 2);
    // The third history entry begins by creating this same table, so the step from 2 to 3 runs
    // into it and fails.
    RawFile(file).exec("CREATE TABLE x_chat_all (conversation_id TEXT PRIMARY KEY)");
    {
        // The block ends this host before the file is inspected and a second host is started on
        // the same paths.
        framework::HeadlessHost host({paths, {}});
        auto setup = lib::setup(host.app(), {});
        ASSERT_FALSE(setup);
        EXPECT_EQ(setup.error().message, "could not open the data store: table x_chat_all already exists");
        // A failed setup must leave no store registered, so other code can't pick up a
        // half-migrated one.
        EXPECT_EQ(host.app().state<DataStore>(), nullptr);
    }
    // The file stays at the last version that was completed, which is where the next attempt
    // starts.
    EXPECT_EQ(RawFile(file).one("PRAGMA user_version"), "2");
    // In the history this table belongs to the same step, after the one that collides. Its absence
    // shows that the failed step left none of its later work behind.
    EXPECT_EQ(RawFile(file).one("SELECT count(*) FROM sqlite_master WHERE name = 'x_chat_tables'"), "0");

    // With the obstacle gone, the same file can go on from version 2 through the remaining steps
    // to 5.
    RawFile(file).exec("DROP TABLE x_chat_all");
    framework::HeadlessHost host({paths, {}});
    ASSERT_TRUE(lib::setup(host.app(), {}));
    ASSERT_NE(host.app().state<DataStore>(), nullptr);
    EXPECT_EQ(RawFile(file).one("PRAGMA user_version"), "5");
}

TEST(DataStoreOpen, CurrentNewerAndNegativeVersionsAreLeftUntouched) {
    // 5 is current, 6 is newer than the store knows, and -1 must not be treated like 0, which
    // would run the steps from the beginning.
    for (int version : {5, 6, -1}) {
        TempDir dir;
        const fs::path file = dir.path() / "data.sqlite";
        {
            RawFile raw(file);
            // The file holds one unrelated table and none of the store's own, so a step that ran
            // by mistake would show up as extra objects or as an error.
            raw.exec("CREATE TABLE keep_me (x); PRAGMA user_version = " + std::to_string(version));
        }
        auto opened = open(file);
        ASSERT_TRUE(opened) << version << ": " << opened.error().message;
        RawFile raw(file);
        EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(version));
        // The full list of objects is compared, which also proves that opening doesn't add missing
        // tables to a file whose version says it is current.
        EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master"), std::vector<std::string>{"keep_me"}) << version;
    }
}

TEST(DataStoreOpen, AFileThatCannotBeOpenedGivesTheEnginesText) {
    TempDir dir;
    // The folder doesn't exist and SQLite won't create it, so the open itself fails before there
    // is a version to read. The engine's text comes back bare; the prefix "could not open the data
    // store" appears only in the error from lib::setup.
    auto opened = open(dir.path() / "missing-folder" / "data.sqlite");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "unable to open database file");
}

}  // namespace
}  // namespace velmoran::datastore_test
