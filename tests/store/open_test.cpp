// Opening the store: a new file, files left by every earlier version, a newer build's file, a step
// that fails, and the set-up hook's refusal to start on a store it cannot open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/headless.h"
#include "lib/setup.h"
#include "store/support.h"

namespace velmoran::store_test {
namespace {

// The schema as each earlier build left it: the statements an old build ran to reach version k
// (index k-1), written out here as those builds wrote them rather than taken from the store.
const std::vector<std::string> kHistory = {
    "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);"
    "CREATE TABLE messages (conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, "
    "seq INTEGER NOT NULL, role TEXT NOT NULL CHECK (role IN ('user', 'assistant')), display TEXT NOT NULL, "
    "content TEXT NOT NULL, meta TEXT NOT NULL DEFAULT '{}', PRIMARY KEY (conversation_id, seq));"
    "CREATE INDEX conversations_by_update ON conversations(updated_at DESC);",
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    "CREATE TABLE memories (id INTEGER PRIMARY KEY, text TEXT NOT NULL, origin TEXT NOT NULL CHECK (origin "
    "IN "
    "('user', 'model')), conversation_id TEXT, pinned INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT "
    "NULL, "
    "updated_at INTEGER NOT NULL, last_used_at INTEGER);"
    "CREATE INDEX memories_by_update ON memories(updated_at DESC);"
    "CREATE VIRTUAL TABLE memories_fts USING fts5(text, content='memories', content_rowid='id', "
    "tokenize='porter unicode61');"
    "CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN INSERT INTO memories_fts(rowid, text) VALUES "
    "(new.id, new.text); END;"
    "CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN INSERT INTO memories_fts(memories_fts, rowid, "
    "text) "
    "VALUES ('delete', old.id, old.text); END;"
    "CREATE TRIGGER memories_au AFTER UPDATE OF text ON memories BEGIN INSERT INTO "
    "memories_fts(memories_fts, rowid, "
    "text) VALUES ('delete', old.id, old.text); INSERT INTO memories_fts(rowid, text) VALUES (new.id, "
    "new.text); END;"
    // Builds of this era also kept a table of "spaces", which step 4 drops.
    "CREATE TABLE spaces (id TEXT PRIMARY KEY, name TEXT);"
    "INSERT INTO spaces VALUES ('s1', 'Old space');",
    // Version 4 rebuilt memories in place; the shape is the same as version 3's, without spaces.
    "DROP TABLE spaces;",
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE, instructions "
    "TEXT "
    "NOT NULL DEFAULT '', created_at INTEGER NOT NULL, opened_at INTEGER NOT NULL);"
    "ALTER TABLE conversations ADD COLUMN project_id TEXT;"
    "CREATE INDEX conversations_by_project ON conversations(project_id, updated_at DESC);",
    "ALTER TABLE projects ADD COLUMN checks TEXT NOT NULL DEFAULT '[]';",
    "ALTER TABLE projects ADD COLUMN verify INTEGER NOT NULL DEFAULT 1;",
    "CREATE TABLE chat_instructions (conversation_id TEXT PRIMARY KEY, text TEXT NOT NULL);"
    "INSERT INTO chat_instructions VALUES ('c1', 'be brief');",
};

// The rows a user of a version-k build would have, in that version's columns.
std::string user_data(int version) {
    // Each block needs the tables of its version, so a version-k file gets all blocks up to k, and
    // version 0 gets an empty string. Conversations are inserted by column name because version 5
    // adds a column there. Messages keep one shape throughout and need no names.
    std::string sql;
    if (version >= 1)
        sql +=
            "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'Trip', 10, 20);"
            "INSERT INTO messages VALUES ('c1', 0, 'user', 'Where to?', 'Where to?', '{}');"
            "INSERT INTO messages VALUES ('c1', 1, 'assistant', 'Lisbon', 'Lisbon', '{\"model\":\"m\"}');";
    if (version >= 2) sql += "INSERT INTO settings VALUES ('memory.off', '1');";
    // The ids 7 and 9 leave gaps on purpose for the checks: an upgrade that renumbered the rows
    // would show, and the next id handed out must be 10. The insert trigger puts both texts into
    // the full-text index.
    if (version >= 3)
        sql +=
            "INSERT INTO memories (id, text, origin, conversation_id, created_at, updated_at) VALUES "
            "(7, 'Prefers window seats on flights', 'user', 'c1', 30, 30),"
            "(9, 'Allergic to peanuts', 'model', NULL, 40, 40);";
    // The columns checks and verify are not named, since versions 5 and 6 lack one or both. Where
    // they exist, their defaults fill them.
    if (version >= 5)
        sql +=
            "INSERT INTO projects (id, name, path, created_at, opened_at) VALUES "
            "('0123456789abcdef01234567', 'site', '/home/u/site', 50, 60);"
            "UPDATE conversations SET project_id = '0123456789abcdef01234567';";
    return sql;
}

// Builds a file as a version-k build would have left it: the steps, then the rows, then the
// version number. The version may be 0 to 8, because kHistory has eight entries and the index is
// not checked.
void write_version(const fs::path& file, int version) {
    RawFile raw(file);
    // SQLite keeps this setting per connection, not in the file. With it on, a message whose
    // conversation is missing is refused, so the conversation has to be inserted first.
    raw.exec("PRAGMA foreign_keys = ON;");
    // Steps count from 1 and the vector from 0, so version 3 runs entries 0, 1 and 2, and version
    // 0 runs none.
    for (int step = 1; step <= version; ++step)
        raw.exec(kHistory[static_cast<std::size_t>(step - 1)]);
    raw.exec(user_data(version));
    raw.exec("PRAGMA user_version = " + std::to_string(version));
}

// The folders of a headless app under `root`, with the data folder at `data_dir`.
framework::Paths app_paths(const fs::path& root, const fs::path& data_dir) {
    // Only the runtime folder is created here. The data folder is left to the caller or to set-up,
    // and one test depends on it not being there yet.
    framework::Paths paths;
    paths.app_id = "com.velmoran.app.test";
    paths.home = root / "home";
    paths.data_dir = data_dir;
    paths.log_dir = root / "state" / "logs";
    paths.runtime_dir = root / "run";
    fs::create_directories(paths.runtime_dir);
    // Replaces the mode outright, so the folder is open to its owner alone whatever the umask was.
    fs::permissions(paths.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    return paths;
}

std::vector<std::string> tables(RawFile& raw) {
    // FTS5 stores its data in helper tables named after the index, such as memories_fts_data. The
    // pattern hides those and keeps memories_fts itself, which has nothing after the name to
    // match. Sorting by name gives the tests a fixed order to compare.
    return raw.rows(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'memories_fts_%' ORDER BY "
        "name");
}

TEST(OpenDatabase, NewFileGetsTheWholeSchemaInWriteAheadMode) {
    TempDir dir;
    const fs::path file = dir.path() / "velmoran.db";
    auto connection = store::open_database(file);
    ASSERT_TRUE(connection) << connection.error().message;
    // The version is checked through the store's connection here and through a second one below,
    // which sees what really reached the file.
    EXPECT_EQ(store::schema_version(*connection), 9);

    RawFile raw(file);
    // Write-ahead mode is recorded in the database file, so a connection that never asked for it
    // reports it as well.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.one("PRAGMA user_version"), "9");
    EXPECT_EQ(tables(raw), (std::vector<std::string>{"conversations", "memories", "memories_fts", "messages",
                                                     "projects", "settings"}));
    // The order of columns counts too. ADD COLUMN appends, so project_id is last here, just as it
    // is in a file upgraded from an older version.
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('conversations')"),
              (std::vector<std::string>{"id", "title", "created_at", "updated_at", "project_id"}));
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('projects')"),
              (std::vector<std::string>{"id", "name", "path", "instructions", "created_at", "opened_at",
                                        "checks", "verify"}));
    // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no SQL text, and the
    // NULL test leaves them out.
    EXPECT_EQ(
        raw.rows("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                 "ORDER BY name"),
        (std::vector<std::string>{"conversations_by_project", "conversations_by_update", "memories_ad",
                                  "memories_ai", "memories_au", "memories_by_update"}));
    // This has to run while a connection is open, because SQLite normally deletes the -wal file
    // when the last one closes.
    EXPECT_TRUE(fs::exists(dir.path() / "velmoran.db-wal"));
}

// SQLite normally starts a connection with foreign keys off, and ON DELETE CASCADE does nothing
// then. Deleting the conversation and finding no message left shows that the cascade is at work.
TEST(OpenDatabase, ForeignKeysAreOnForTheStoresConnection) {
    OpenStore s;
    const store::StoredMessage message{0, "user", "hi", "hi", "{}"};
    ASSERT_TRUE(store::conversation_save_message(*s.db, "c1", "t", message, std::nullopt));
    ASSERT_TRUE(store::conversation_delete(*s.db, "c1"));
    RawFile raw(s.file);
    EXPECT_EQ(raw.one("SELECT count(*) FROM messages"), "0");
}

// Runs from version 0, a file without tables, to 8, the last version before the current one.
// Whatever the start, the end must be the same set of tables, so spaces and chat_instructions are
// gone even where the old file had rows in them.
TEST(OpenDatabase, EveryEarlierVersionUpgradesWithItsDataIntact) {
    for (int version = 0; version <= 8; ++version) {
        SCOPED_TRACE("from version " + std::to_string(version));
        TempDir dir;
        const fs::path file = dir.path() / "velmoran.db";
        write_version(file, version);

        // Declared before db so that it is destroyed after it, since db is constructed with this
        // clock.
        framework::ManualClock clock;
        auto connection = store::open_database(file);
        ASSERT_TRUE(connection) << connection.error().message;
        store::Db db(std::move(*connection), clock);

        RawFile raw(file);
        EXPECT_EQ(raw.one("PRAGMA user_version"), "9");
        EXPECT_EQ(tables(raw), (std::vector<std::string>{"conversations", "memories", "memories_fts",
                                                         "messages", "projects", "settings"}));
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        // A version-0 file has no rows to look for, so an empty table is all there is to check.
        if (version < 1) {
            EXPECT_EQ(raw.one("SELECT count(*) FROM conversations"), "0");
            continue;
        }
        auto messages = store::conversation_messages(db, "c1");
        ASSERT_TRUE(messages);
        EXPECT_EQ(
            json::to_text(*messages),
            R"([{"seq":0,"role":"user","display":"Where to?","content":"Where to?","meta":"{}"},)"
            R"({"seq":1,"role":"assistant","display":"Lisbon","content":"Lisbon","meta":"{\"model\":\"m\"}"}])");
        // A conversation without a project leaves the key out of the JSON altogether; it is not
        // written as null.
        const std::string project = version >= 5 ? R"(,"projectId":"0123456789abcdef01234567")" : "";
        EXPECT_EQ(json::to_text(*store::conversations_list(db)),
                  R"([{"id":"c1","title":"Trip","updatedAt":20)" + project + "}]");
        if (version >= 2) EXPECT_EQ(store::memory_enabled(db), false);
        if (version >= 3) {
            // The upgraded index must still find the old rows, and through their stems: "peanut"
            // finds "peanuts".
            EXPECT_EQ(store::memory_search(db, {"window"}, 10), std::vector<std::int64_t>{7});
            EXPECT_EQ(store::memory_search(db, {"peanut"}, 10), std::vector<std::int64_t>{9});
            auto added = store::memory_add(db, "Likes flights at night", "user", std::nullopt);
            ASSERT_TRUE(added);
            // SQLite gives a new row the highest id plus one, so 10 follows from the old rows
            // having kept 7 and 9.
            EXPECT_EQ(added->id, 10);
            // The new row and the old ones share one index: the rebuild left nothing behind.
            auto found = store::memory_search(db, {"flight"}, 10);
            ASSERT_TRUE(found);
            // Both memories contain "flights" and their ranking is not the point here, so the ids
            // are sorted before they are compared.
            std::sort(found->begin(), found->end());
            EXPECT_EQ(*found, (std::vector<std::int64_t>{7, 10}));
        }
        if (version >= 5) {
            auto got = store::get_project(db, "0123456789abcdef01234567");
            ASSERT_TRUE(got) << got.error().message;
            // The old row never set checks or verify. The column defaults '[]' and 1 come out as
            // an empty list and true, whether an old step or the upgrade added the columns.
            EXPECT_EQ(
                json::to_text(*got),
                R"({"id":"0123456789abcdef01234567","name":"site","path":"/home/u/site","instructions":"",)"
                R"("createdAt":50,"openedAt":60,"checks":[],"verify":true})");
        }
    }
}

// Version 9 is the current one and 12 stands for a newer build. Both open without an error, the
// number 12 is not lowered to 9, and the missing memories_fts does not make the opening fail.
TEST(OpenDatabase, CurrentAndNewerFilesAreLeftAsTheyAre) {
    for (int version : {9, 12}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const fs::path file = dir.path() / "velmoran.db";
        {
            RawFile raw(file);
            // Only a marker table: were any step to run, creating its tables would succeed and show.
            raw.exec("CREATE TABLE marker (x); PRAGMA user_version = " + std::to_string(version));
        }
        auto connection = store::open_database(file);
        ASSERT_TRUE(connection) << connection.error().message;
        RawFile raw(file);
        EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(version));
        EXPECT_EQ(tables(raw), std::vector<std::string>{"marker"});
    }
}

// Each step is committed together with its version number, so a failure leaves the file at the
// last step that worked. Started from 3 or from 4, the file ends at 4.
TEST(OpenDatabase, AFailingStepKeepsTheStepsBeforeIt) {
    // A projects table that some other program left makes step 5 fail; from version 3 step 4 has run
    // and stays committed.
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const fs::path file = dir.path() / "velmoran.db";
        write_version(file, version);
        {
            RawFile raw(file);
            raw.exec("CREATE TABLE projects (id TEXT)");
        }
        auto connection = store::open_database(file);
        ASSERT_FALSE(connection);
        // The text is SQLite's own message, passed on without a prefix. Set-up adds one when it
        // reports the same failure.
        EXPECT_EQ(connection.error().message, "table projects already exists");

        RawFile raw(file);
        EXPECT_EQ(raw.one("PRAGMA user_version"), "4");
        // From version 3 this shows that step 4 was kept; a version-4 file had already lost the
        // table.
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'spaces'"), "0");
        // No project_id column means that nothing of step 5 stayed behind. The next opening can
        // try that step again from its start.
        EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('conversations')"),
                  (std::vector<std::string>{"id", "title", "created_at", "updated_at"}));
        EXPECT_EQ(raw.one("SELECT count(*) FROM memories"), "2");
    }
}

// The version number alone cannot be trusted here: with 0 in a current file, running step 1 would
// stop at the existing conversations table. Opening has to go by the tables it finds and correct
// the number without touching the rows.
TEST(OpenDatabase, AVersionSetBackBehindItsTablesIsSetForwardWithItsRowsKept) {
    // A racing opener of earlier builds could write an old version over a current file; every later
    // start then failed on a table that already existed.
    for (int set_back_to = 0; set_back_to < store::kSchemaVersion; ++set_back_to) {
        SCOPED_TRACE("set back to " + std::to_string(set_back_to));
        TempDir dir;
        const fs::path file = dir.path() / "velmoran.db";
        write_version(file, 8);
        // Brings the version-8 file, rows included, to the current schema before the number is
        // turned back.
        ASSERT_TRUE(store::open_database(file));
        // Changes nothing but the number. The tables stay current, which is the mismatch under
        // test.
        RawFile(file).exec("PRAGMA user_version = " + std::to_string(set_back_to));

        framework::ManualClock clock;
        auto connection = store::open_database(file);
        ASSERT_TRUE(connection) << connection.error().message;
        store::Db db(std::move(*connection), clock);
        RawFile raw(file);
        EXPECT_EQ(raw.one("PRAGMA user_version"), "9");
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(tables(raw), (std::vector<std::string>{"conversations", "memories", "memories_fts",
                                                         "messages", "projects", "settings"}));
        auto messages = store::conversation_messages(db, "c1");
        ASSERT_TRUE(messages);
        // One look at each kind of data: messages, the full-text search and the project all have
        // to survive every starting number from 0 to 8.
        EXPECT_EQ(messages->size(), 2u);
        EXPECT_EQ(store::memory_search(db, {"peanut"}, 10), std::vector<std::int64_t>{9});
        EXPECT_TRUE(store::get_project(db, "0123456789abcdef01234567"));
    }
}

// The counterpart of the test above: when the tables fit no version at all, opening must not
// guess. It reports the version stored in the file and leaves both the schema and that number
// alone.
TEST(OpenDatabase, TablesThatMatchNoVersionAreRefusedAndLeftUntouched) {
    struct Case {
        std::string_view name;
        int written;
        std::string damage;
        std::string_view expected_error;
    };
    // In the first case projects has verify, added in step 7, but not checks from step 6. In the
    // second a version-2 file has the chat_instructions of step 8 but neither memories nor
    // projects. No run of the steps in order leaves either state.
    const Case cases[] = {
        {"a later column without the one before it", 8,
         "ALTER TABLE projects DROP COLUMN checks; PRAGMA user_version = 3",
         "the tables in the file do not match schema version 3"},
        {"a later table without the ones before it", 2,
         "CREATE TABLE chat_instructions (conversation_id TEXT PRIMARY KEY, text TEXT NOT NULL)",
         "the tables in the file do not match schema version 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "velmoran.db";
        write_version(file, c.written);
        // The first case starts from the current schema. The second has to stay at version 2,
        // since opening it here would upgrade it and its extra table would no longer be ahead of
        // the others.
        if (c.written == 8) ASSERT_TRUE(store::open_database(file));
        RawFile(file).exec(c.damage);
        // Taken after the damage, so it is the damaged state that must come through unchanged.
        // Including the SQL text also catches a changed column, not just an added or dropped
        // table.
        const auto before = RawFile(file).rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
        const auto version = RawFile(file).one("PRAGMA user_version");

        auto connection = store::open_database(file);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().message, c.expected_error);
        RawFile raw(file);
        EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
        EXPECT_EQ(raw.one("PRAGMA user_version"), version);
    }
}

TEST(OpenDatabase, SetupRefusesToStartOnAStoreItCannotMigrate) {
    TempDir dir;
    const framework::Paths paths = app_paths(dir.path(), dir.path() / "data");
    // The file is written before set-up runs, so the test has to make the data folder itself.
    fs::create_directories(paths.data_dir);
    write_version(paths.data_dir / "velmoran.db", 4);
    {
        RawFile raw(paths.data_dir / "velmoran.db");
        // Step 5 creates a table of this name, so the upgrade from version 4 fails there.
        raw.exec("CREATE TABLE projects (id TEXT)");
    }
    framework::HeadlessHost host({paths, {}});
    auto setup = lib::setup(host.app(), {});
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().message, "could not open the main store: table projects already exists");
    // A failed set-up registers no store, so nothing can fetch a half-upgraded one from the app's
    // state.
    EXPECT_EQ(host.app().state<store::Db>(), nullptr);
}

// None of the three folder levels exists beforehand, so set-up has to create the parents as well
// as the last folder.
TEST(OpenDatabase, SetupMakesTheDataFolderAndTheStore) {
    TempDir dir;
    const framework::Paths paths = app_paths(dir.path(), dir.path() / "a" / "b" / "com.velmoran.app.test");
    framework::HeadlessHost host({paths, {}});
    ASSERT_TRUE(lib::setup(host.app(), {}));
    ASSERT_NE(host.app().state<store::Db>(), nullptr);
    // Opening the file by its full path also shows that the store was put in the data folder under
    // the expected name.
    RawFile raw(paths.data_dir / "velmoran.db");
    EXPECT_EQ(raw.one("PRAGMA user_version"), "9");
}

}  // namespace
}  // namespace velmoran::store_test
