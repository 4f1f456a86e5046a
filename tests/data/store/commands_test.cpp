// The data commands through the command handler, as the frontend calls them: exact records and
// sentences for edits, listing, notes, saved models and chat bindings.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "data/store/support.h"
#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::datastore_test {
namespace {

// With a manual clock the tests can expect exact stamps, such as kStart + 5 after advance(5).
constexpr std::int64_t kStart = 1'700'000'000'000;  // the manual clock's first reading

// One dataset with a bit of everything, written as the importers write it.
void seed_sales(RawFile& raw) {
    // The rows are deliberately out of order: column 1 before column 0, the link "person" before
    // "p_x", the passage at position 1 before the one at 0. The listing has to sort them itself.
    // One profile repeats the key "max", while another profile and one model spec aren't JSON at
    // all. Tests that expect an untouched dataset compare against its version 3 and updated_at
    // 200.
    raw.exec(R"sql(
INSERT INTO x_datasets (id, name, local_only, version, created_at, updated_at) VALUES (1, 'Sales', 0, 3, 100, 200);
INSERT INTO x_tables (id, dataset_id, sql_name, label, source, row_count, skipped, created_at) VALUES
  (10, 1, 't_orders', 'Orders', 'q.xlsx › Orders', 5, 1, 100),
  (11, 1, 't_people', 'People', 'q.xlsx › People', 2, 0, 100);
CREATE TABLE t_orders (id INTEGER, person INTEGER);
CREATE TABLE t_people (id INTEGER);
INSERT INTO x_columns VALUES
  (10, 1, 'person', 'Person', 'integer', 'who ordered', 2, '{"min":1, "max":9, "max":7}'),
  (10, 0, 'id', 'Id', 'integer', NULL, 0, '{}'),
  (11, 0, 'id', 'ID', 'integer', NULL, 0, 'not json');
INSERT INTO x_links VALUES (10, 'person', 11, 'id', 0), (10, 'p_x', 11, 'id', 1);
INSERT INTO x_documents (id, dataset_id, name, kind, pages, unit, file, chars, described, created_at, pinned)
  VALUES (20, 1, 'report.pdf', 'document', 3, 'pages', NULL, 1234, 1, 100, 0),
         (21, 1, 'photo.png', 'image', NULL, NULL, '0123456789abcdef01234567.png', 0, 0, 101, 1);
INSERT INTO x_passages (document_id, page, position, text) VALUES (20, 2, 1, 'second');
INSERT INTO x_notes VALUES (40, 1, 'hello', 'user', 100, 100);
INSERT INTO x_models VALUES
  (30, 1, 'm', 'linear', 'y', '{"b":1,"a":[1,2]}', '{"r2":0.5}', 2, 500),
  (31, 1, 'n', 'tree', 'y', 'oops', 'null', 3, 500);
)sql");
    // 300 two-byte characters: the preview counts characters, not bytes.
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += "é";
    // This is the passage at position 0 though it is inserted last, so the preview has to go by
    // position and not by row id.
    raw.exec("INSERT INTO x_passages (document_id, page, position, text) VALUES (20, 1, 0, '" + long_text +
             "')");
}

// Version and local_only are left to the column defaults, which the listing shows as 1 and false.
void seed_dataset(RawFile& raw, int id, std::int64_t updated_at) {
    raw.exec("INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (" + std::to_string(id) +
             ", 'D" + std::to_string(id) + "', 1, " + std::to_string(updated_at) + ")");
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The store is empty, so a table deletion that got as far as the store would answer "Query
// returned no rows". Getting the argument's own error instead shows that the payload is checked
// first.
TEST(DataCommands, ArgumentsOfTheWrongKindAreRefusedBeforeAnyStoreWork) {
    struct Case {
        std::string_view command;
        std::string_view payload;
        std::string_view error;
    };
    // Numbers aren't converted: 3.0 is refused although it is whole, and 9223372036854775808 is
    // one more than an i64 can hold. `sources` may be an object or an array of at most four
    // elements. Its members may be left out, but an explicit null for one of them is an error.
    const Case cases[] = {
        {"data_delete_table", R"({"tableId":3.0})",
         "invalid args `tableId` for command `data_delete_table`: invalid type: floating point `3.0`, "
         "expected i64"},
        {"data_delete_table", R"({"tableId":"3"})",
         "invalid args `tableId` for command `data_delete_table`: invalid type: string \"3\", expected i64"},
        {"data_delete_table", R"({"tableId":9223372036854775808})",
         "invalid args `tableId` for command `data_delete_table`: invalid value: integer "
         "`9223372036854775808`, "
         "expected i64"},
        {"data_local_only", R"({"id":1,"on":1})",
         "invalid args `on` for command `data_local_only`: invalid type: integer `1`, expected a boolean"},
        {"data_chat_set", R"({"conversationId":"c","sources":{"datasets":null}})",
         "invalid args `sources` for command `data_chat_set`: invalid type: null, expected a sequence"},
        {"data_chat_set", R"({"conversationId":"c","sources":{"all":null}})",
         "invalid args `sources` for command `data_chat_set`: invalid type: null, expected a boolean"},
        {"data_chat_set", R"({"conversationId":"c","sources":null})",
         "invalid args `sources` for command `data_chat_set`: invalid type: null, expected struct "
         "ChatSources"},
        {"data_chat_set", R"({"conversationId":"c","sources":[true,[],[],[],[]]})",
         "invalid args `sources` for command `data_chat_set`: invalid length 5, expected fewer elements in "
         "array"},
        {"data_chat_set", R"({"conversationId":"c","sources":{"tables":[1.5]}})",
         "invalid args `sources` for command `data_chat_set`: invalid type: floating point `1.5`, expected "
         "i64"},
        {"data_note_add", R"({"datasetId":1,"origin":"user"})",
         "invalid args `text` for command `data_note_add`: command data_note_add missing required key text"},
        {"data_note_add", R"({"datasetId":1,"text":"t","origin":"user","restoreId":2.5})",
         "invalid args `restoreId` for command `data_note_add`: invalid type: floating point `2.5`, expected "
         "i64"},
        {"data_model_save", R"({"datasetId":1,"name":"m","kind":"k","target":"t","metrics":1})",
         "invalid args `spec` for command `data_model_save`: command data_model_save missing required key "
         "spec"},
        {"data_chat_prune", R"({"keep":null})",
         "invalid args `keep` for command `data_chat_prune`: invalid type: null, expected a sequence"},
    };
    App app;
    for (const Case& c : cases)
        EXPECT_EQ(app.invoke_error(c.command, c.payload), c.error) << c.command << " " << c.payload;
}

// Compares the reply as text, since the order of the keys is part of what is promised. Anything
// that adds, renames or moves a key has to change these strings too.
TEST(DataCommands, ListGivesEveryRecordInItsDeclaredKeyOrder) {
    App app;
    EXPECT_EQ(app.invoke("data_list"), "[]");
    {
        auto raw = app.raw();
        seed_sales(raw);
        seed_dataset(raw, 2, 50);
    }
    // The stored passage has 300 characters and the preview keeps the first 240, which are 480
    // bytes.
    const std::string preview = repeat("é", 240);
    // Columns come by position and links by column name, with the linked table's id replaced by
    // its sql_name. Both models were created at 500, so the higher id, 31, comes first. Stored
    // JSON is written out again with its keys sorted: of the repeated "max" the last value, 7, is
    // kept, and text that doesn't parse becomes null. The picture's stored file name doesn't
    // appear at all.
    const std::string sales =
        R"({"id":1,"name":"Sales","localOnly":false,"version":3,"createdAt":100,"updatedAt":200,"tables":[)"
        R"({"id":10,"name":"t_orders","label":"Orders","source":"q.xlsx › Orders","rows":5,"skipped":1,"columns":[)"
        R"({"position":0,"name":"id","label":"Id","kind":"integer","description":null,"unreadable":0,"profile":{}},)"
        R"({"position":1,"name":"person","label":"Person","kind":"integer","description":"who ordered",)"
        R"("unreadable":2,"profile":{"max":7,"min":1}}],"links":[)"
        R"({"column":"p_x","table":"t_people","refColumn":"id"},{"column":"person","table":"t_people","refColumn":"id"}]},)"
        R"({"id":11,"name":"t_people","label":"People","source":"q.xlsx › People","rows":2,"skipped":0,"columns":[)"
        R"({"position":0,"name":"id","label":"ID","kind":"integer","description":null,"unreadable":0,"profile":null}],)"
        R"("links":[]}],)"
        R"("notes":[{"id":40,"datasetId":1,"text":"hello","origin":"user","createdAt":100,"updatedAt":100}],)"
        R"("models":[{"id":31,"datasetId":1,"name":"n","kind":"tree","target":"y","spec":null,"metrics":null,)"
        R"("dataVersion":3,"createdAt":500},{"id":30,"datasetId":1,"name":"m","kind":"linear","target":"y",)"
        R"("spec":{"a":[1,2],"b":1},"metrics":{"r2":0.5},"dataVersion":2,"createdAt":500}],)"
        R"("documents":[{"id":20,"name":"report.pdf","kind":"document","pages":3,"unit":"pages","chars":1234,)"
        R"("passages":2,"described":true,"preview":")" +
        preview +
        R"(","createdAt":100,"pinned":false},{"id":21,"name":"photo.png","kind":"image","pages":null,"unit":null,)"
        R"("chars":0,"passages":0,"described":false,"preview":"","createdAt":101,"pinned":true}]})";
    const std::string empty =
        R"({"id":2,"name":"D2","localOnly":false,"version":1,"createdAt":1,"updatedAt":50,"tables":[],"notes":[],)"
        R"("models":[],"documents":[]})";
    // Sales was updated at 200 and D2 at 50, so the latest change comes first.
    EXPECT_EQ(app.invoke("data_list"), "[" + sales + "," + empty + "]");
}

TEST(DataCommands, ListOrderFollowsUpdatedAtAndOnlyChangesOfDataMoveADataset) {
    App app;
    {
        auto raw = app.raw();
        seed_dataset(raw, 1, 10);
        seed_dataset(raw, 2, 10);
        seed_dataset(raw, 3, 5);
    }
    // Joins the ids into one string, which stays readable because the seeded ids have one digit
    // each. A reply that isn't an array gives an empty string and fails the comparison.
    const auto ids = [&] {
        auto list = json::parse(app.invoke("data_list"));
        std::string out;
        if (list && list->is_array())
            for (const json::Value& dataset : list->as_array())
                out += std::to_string(dataset.get("id")->as_u64());
        return out;
    };
    EXPECT_EQ(ids(), "213");  // equal times: the higher id first
    // Neither the local-only switch nor a new note counts as a change of the data, so dataset 3
    // keeps its stamp of 5 and stays last.
    EXPECT_EQ(app.invoke("data_local_only", R"({"id":3,"on":true})"), "null");
    EXPECT_EQ(app.invoke("data_note_add", R"({"datasetId":3,"text":"n","origin":"user"})").substr(0, 6),
              "{\"id\":");
    EXPECT_EQ(ids(), "213");
    // The rename stamps dataset 3 with the clock's reading, far above the 10 of the others, and
    // moves it to the front.
    EXPECT_EQ(app.invoke("data_rename", R"({"id":3,"name":"Three"})"), "null");
    EXPECT_EQ(ids(), "321");
}

TEST(DataCommands, RenameTidiesTheNameAndStampsOnlyUpdatedAt) {
    App app;
    {
        auto raw = app.raw();
        raw.exec(
            "INSERT INTO x_datasets (id, name, version, created_at, updated_at) VALUES (1, 'old', 4, 1, 2)");
    }
    struct Case {
        std::string name;
        std::string stored;
    };
    // Each run of white space becomes one space, Unicode spaces such as U+00A0 included, and the
    // ends are trimmed before the name is cut to 80 characters. In the fourth case the tidied name
    // has 79 + 1 + 1 = 81 characters, so the cut removes only the "c" and leaves the space. The
    // last case shows that characters are counted, since 80 "ü" take 160 bytes.
    const Case cases[] = {
        {"  Q3\tsales \n\n report  ", "Q3 sales report"},
        {"\u3000wide\u00a0space\u2029", "wide space"},
        {repeat("a", 100), repeat("a", 80)},
        {repeat("b", 79) + "  c", repeat("b", 79) + " "},  // the cut is not trimmed again
        {repeat("ü", 90), repeat("ü", 80)},
    };
    for (const Case& c : cases) {
        // The clock moves before each rename, so a stamp left by the case before can't pass for a
        // new one.
        app.advance(1000);
        std::string payload = R"({"id":1,"name":)";
        // The names hold tabs and line feeds, which must be escaped to be legal inside a JSON
        // string.
        json::write_string(payload, c.name);
        payload += "}";
        ASSERT_EQ(app.invoke("data_rename", payload), "null") << c.name;
        EXPECT_EQ(app.raw().one("SELECT name, version, updated_at FROM x_datasets"),
                  c.stored + "|4|" + std::to_string(app.clock->now_ms()))
            << c.name;
    }
    EXPECT_EQ(app.invoke_error("data_rename", R"({"id":1,"name":" \t\n"})"), "A name can't be empty");
    // Renaming or switching a dataset that doesn't exist is no error, whereas deleting a missing
    // table is one.
    EXPECT_EQ(app.invoke("data_rename", R"({"id":99,"name":"x"})"), "null");
    EXPECT_EQ(app.invoke("data_local_only", R"({"id":99,"on":false})"), "null");
}

TEST(DataCommands, DeleteTableDropsItsRowsLinksAndGeneratedTableAndRaisesTheVersion) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
        // The seed links only from table 10 to table 11. This adds the other direction, so the
        // table to be deleted stands at both ends of a link.
        raw.exec("INSERT INTO x_links VALUES (11, 'id', 10, 'person', 0)");
        raw.exec("INSERT INTO x_chat_tables VALUES ('c', 11)");
    }
    app.advance(5);
    EXPECT_EQ(app.invoke("data_delete_table", R"({"tableId":11})"), "null");
    auto raw = app.raw();
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_links"), "0");  // both directions
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_columns WHERE table_id = 11"), "0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_chat_tables"), "0");
    // Apart from its rows in the store's own tables, the table with the imported data has to go as
    // well.
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 't_people'"), "0");
    // Removing a table changes the data, so the version goes from 3 to 4 and updated_at takes the
    // clock's reading.
    EXPECT_EQ(raw.one("SELECT version, updated_at FROM x_datasets"), "4|" + std::to_string(kStart + 5));

    // A generated table that is already gone does not stop the rows going.
    raw.exec("DROP TABLE t_orders");
    EXPECT_EQ(app.invoke("data_delete_table", R"({"tableId":10})"), "null");
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_tables"), "0");
    EXPECT_EQ(raw.one("SELECT version FROM x_datasets"), "5");
    EXPECT_EQ(app.invoke_error("data_delete_table", R"({"tableId":10})"),
              "data storage error: Query returned no rows");
}

TEST(DataCommands, AFailureInsideATransactionLeavesNothingBehind) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
        // The deletion has to raise the dataset's version, and this trigger makes that very step
        // fail. Whatever was done before it must then be undone.
        raw.exec(
            "CREATE TRIGGER refuse_bump BEFORE UPDATE OF version ON x_datasets BEGIN "
            "SELECT RAISE(ABORT, 'version is frozen'); END");
    }
    EXPECT_EQ(app.invoke_error("data_delete_table", R"({"tableId":11})"),
              "data storage error: version is frozen");
    auto raw = app.raw();
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_tables"), "2");
    EXPECT_EQ(raw.one("SELECT count(*) FROM x_columns WHERE table_id = 11"), "1");
    // SQLite rolls back a DROP TABLE like any other change, provided it runs inside the same
    // transaction as the row deletions.
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 't_people'"), "1");  // the drop too

    // A model saved into a dataset whose rows refuse it keeps the earlier model of that name.
    raw.exec(
        "CREATE TRIGGER refuse_models BEFORE INSERT ON x_models BEGIN SELECT RAISE(ABORT, 'no models'); END");
    // Saving under an existing name removes the old model and inserts the new one. If the insert
    // is refused the removal must be undone too, so model 30 is still there with its old kind.
    EXPECT_EQ(app.invoke_error("data_model_save",
                               R"({"datasetId":1,"name":"m","kind":"k","target":"t","spec":1,"metrics":2})"),
              "data storage error: no models");
    EXPECT_EQ(raw.one("SELECT id, kind FROM x_models WHERE name = 'm'"), "30|linear");
}

TEST(DataCommands, DescribeColumnCountsBeforeTrimmingAndClearsOnBlank) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
    }
    const std::string inner498 = repeat("d", 498);
    // One space, 498 letters, an "x" and a space make 501 characters. The text is refused although
    // trimming would bring it down to 499.
    EXPECT_EQ(app.invoke_error("data_describe_column",
                               R"({"tableId":10,"position":0,"description":" )" + inner498 + "x \"}"),
              "A description can be at most 500 characters");
    // One space on either side of the 498 letters makes exactly 500, which is accepted, and the
    // spaces are gone from what is stored.
    EXPECT_EQ(app.invoke("data_describe_column",
                         R"({"tableId":10,"position":0,"description":" )" + inner498 + " \"}"),
              "null");
    EXPECT_EQ(app.raw().one("SELECT description FROM x_columns WHERE table_id = 10 AND position = 0"),
              inner498);
    // Blank text, null and a missing key all mean "no description". The last payload goes to
    // position 1, whose seeded "who ordered" must disappear as well.
    for (std::string_view payload :
         {R"({"tableId":10,"position":0,"description":" \t "})",
          R"({"tableId":10,"position":0,"description":null})", R"({"tableId":10,"position":1})"}) {
        EXPECT_EQ(app.invoke("data_describe_column", payload), "null") << payload;
    }
    EXPECT_EQ(app.raw().one("SELECT count(*) FROM x_columns WHERE description IS NOT NULL"), "0");
    // Unlike renaming a missing dataset, describing a column that doesn't exist is reported.
    EXPECT_EQ(app.invoke_error("data_describe_column", R"({"tableId":10,"position":7,"description":"x"})"),
              "data storage error: Query returned no rows");
    // A description isn't a change of the data: version and updated_at are still the seeded ones.
    EXPECT_EQ(app.raw().one("SELECT version, updated_at FROM x_datasets"), "3|200");
}

TEST(DataCommands, DeleteRemovesTheDatasetAndOnlyPictureFilesWithStoredNames) {
    App app;
    const fs::path files = app.store().files;
    fs::create_directories(files);
    // The names that count as stored pictures have 24 hex digits in either case, a dot and a short
    // extension. The refused ones each break that form in one way: a path, 23 digits, 25 digits,
    // an extension of six letters, a second dot.
    const std::string good = "0123456789abcdef01234567.png";
    const std::string upper = "0123456789ABCDEF01234567.jpeg";
    const std::string refused[] = {"../x.png", "0123456789abcdef0123456.png", "0123456789abcdef012345678.png",
                                   "0123456789abcdef01234567.abcdef", "0123456789abcdef01234567.a.b"};
    {
        auto raw = app.raw();
        seed_sales(raw);
        raw.exec("UPDATE x_documents SET file = '" + good + "' WHERE id = 21");
        raw.exec(
            "INSERT INTO x_documents (dataset_id, name, kind, file, created_at) VALUES (1, 'u', 'image', '" +
            upper + "', 1)");
        for (const auto& name : refused)
            raw.exec(
                "INSERT INTO x_documents (dataset_id, name, kind, file, created_at) VALUES (1, 'r', 'image', "
                "'" +
                name + "', 1)");
        raw.exec("INSERT INTO x_chat_datasets VALUES ('c', 1)");
    }
    for (const auto& name : {good, upper, std::string("0123456789abcdef01234567.abcdef")})
        std::ofstream(files / name) << "picture";
    // This is where "../x.png" would lead from the files folder. It must still be there
    // afterwards, or a name in the database could remove files outside that folder.
    std::ofstream(files.parent_path() / "x.png") << "outside";
    fs::create_directories(files / "0123456789abcdef01234567.a");

    // The refused names don't make the deletion fail; their rows go and only the files are left
    // alone.
    EXPECT_EQ(app.invoke("data_delete", R"({"id":1})"), "null");
    EXPECT_FALSE(fs::exists(files / good));
    EXPECT_FALSE(fs::exists(files / upper));
    EXPECT_TRUE(fs::exists(files / "0123456789abcdef01234567.abcdef"));
    EXPECT_TRUE(fs::exists(files.parent_path() / "x.png"));
    auto raw = app.raw();
    // Everything that hangs on the dataset goes with it, down to the columns and links of its
    // tables, the passages of its documents and the chat bindings.
    for (const char* table : {"x_datasets", "x_tables", "x_columns", "x_links", "x_notes", "x_models",
                              "x_documents", "x_passages", "x_chat_datasets"})
        EXPECT_EQ(raw.one(std::string("SELECT count(*) FROM ") + table), "0") << table;
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name IN ('t_orders', 't_people')"), "0");
    EXPECT_EQ(app.invoke("data_delete", R"({"id":1})"), "null");  // a missing file or row is no failure
}

TEST(DataCommands, NotesAreTidiedCheckedAndRestoredUnderAFreeId) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
        seed_dataset(raw, 2, 5);
    }
    struct Refusal {
        std::string payload;
        std::string_view error;
    };
    // The first payload has both a blank text and a bad origin and gets the text error, so the
    // text is checked first. The origin must match exactly, with no trimming and no folding of
    // case. A missing dataset is caught only by the database's foreign key, hence the different
    // wording.
    const Refusal refusals[] = {
        {R"({"datasetId":1,"text":" \n\t ","origin":"bot"})", "A note can't be empty"},
        {R"({"datasetId":1,"text":")" + repeat("a", 501) + R"(","origin":"user"})",
         "A note can be at most 500 characters"},
        {R"({"datasetId":1,"text":"ok","origin":"User"})", "origin must be user or model"},
        {R"({"datasetId":1,"text":"ok","origin":" user"})", "origin must be user or model"},
        {R"({"datasetId":1,"text":"ok","origin":"assistant"})", "origin must be user or model"},
        {R"({"datasetId":99,"text":"ok","origin":"user"})",
         "data storage error: FOREIGN KEY constraint failed"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(app.invoke_error("data_note_add", r.payload), r.error) << r.payload;
    // None of the refused notes left a row; the one counted is the seeded note 40.
    EXPECT_EQ(app.raw().one("SELECT count(*) FROM x_notes"), "1");

    const std::string now = std::to_string(kStart);
    // The reply holds the tidied text, line feeds and tab each folded into a single space, and not
    // the text as sent. The id follows the seeded 40, and both stamps are the same reading of the
    // clock.
    EXPECT_EQ(app.invoke("data_note_add",
                         R"({"datasetId":1,"text":" first line\n\nsecond\tline ","origin":"model"})"),
              R"({"id":41,"datasetId":1,"text":"first line second line","origin":"model","createdAt":)" +
                  now + R"(,"updatedAt":)" + now + "}");
    // 500 two-byte characters fit, and so does white space that collapses to 500.
    EXPECT_NE(
        app.invoke("data_note_add", R"({"datasetId":1,"text":")" + repeat("é", 500) + R"(","origin":"user"})")
            .find("\"id\":42"),
        std::string::npos);
    EXPECT_NE(app.invoke("data_note_add", R"({"datasetId":1,"text":")" + repeat("ab   ", 100).substr(0, 498) +
                                              R"(","origin":"user"})")
                  .find("\"id\":43"),
              std::string::npos);
    // A free restore id is taken; one held by any dataset's note is not.
    EXPECT_EQ(app.invoke("data_note_add", R"({"datasetId":2,"text":"back","origin":"user","restoreId":7})"),
              R"({"id":7,"datasetId":2,"text":"back","origin":"user","createdAt":)" + now +
                  R"(,"updatedAt":)" + now + "}");
    // Note 40 belongs to dataset 1, yet its id is refused to dataset 2 as well, since ids are
    // shared by all datasets. The request doesn't fail: the note gets the next id, 44, and the
    // existing note isn't overwritten.
    EXPECT_NE(app.invoke("data_note_add", R"({"datasetId":2,"text":"again","origin":"user","restoreId":40})")
                  .find("\"id\":44"),
              std::string::npos);
    EXPECT_EQ(app.raw().one("SELECT text FROM x_notes WHERE id = 40"), "hello");
    // Adding notes to dataset 1 left its version and updated_at alone.
    EXPECT_EQ(app.raw().one("SELECT version, updated_at FROM x_datasets WHERE id = 1"), "3|200");
}

TEST(DataCommands, NoteUpdatesKeepOriginAndCreationAndMissingIdsAreReported) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
    }
    app.advance(250);
    // Only the text and updatedAt change. The creation time stays at the seeded 100 although the
    // clock has moved on by 250.
    EXPECT_EQ(app.invoke("data_note_update", R"({"id":40,"text":"  changed\ttext "})"),
              R"({"id":40,"datasetId":1,"text":"changed text","origin":"user","createdAt":100,"updatedAt":)" +
                  std::to_string(kStart + 250) + "}");
    // A refused update leaves the earlier text in place, as the next line checks.
    EXPECT_EQ(app.invoke_error("data_note_update", R"({"id":40,"text":"   "})"), "A note can't be empty");
    EXPECT_EQ(app.raw().one("SELECT text FROM x_notes WHERE id = 40"), "changed text");
    EXPECT_EQ(app.invoke_error("data_note_update", R"({"id":77,"text":"x"})"),
              "data storage error: Query returned no rows");
    // Deleting is repeatable: the second call finds nothing and still succeeds, whereas updating a
    // missing note is an error.
    EXPECT_EQ(app.invoke("data_note_delete", R"({"id":40})"), "null");
    EXPECT_EQ(app.invoke("data_note_delete", R"({"id":40})"), "null");
    EXPECT_EQ(app.raw().one("SELECT count(*) FROM x_notes"), "0");
    EXPECT_EQ(app.raw().one("SELECT version, updated_at FROM x_datasets"), "3|200");
}

TEST(DataCommands, ModelsReplaceTheirNamesakeAndKeepTheDatasetAsItWas) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
    }
    const std::string now = std::to_string(kStart);
    // The name is tidied like a dataset's, but kind and target may be empty. The spec comes back
    // without its spaces and with sorted keys. dataVersion is the dataset's version at the time of
    // saving, which is 3 here.
    EXPECT_EQ(app.invoke("data_model_save", R"({"datasetId":1,"name":"  two\twords\n","kind":"","target":"",)"
                                            R"("spec":{"b" : 1, "a" : [ 2 ]},"metrics":null})"),
              R"({"id":32,"datasetId":1,"name":"two words","kind":"","target":"","spec":{"a":[2],"b":1},)"
              R"("metrics":null,"dataVersion":3,"createdAt":)" +
                  now + "}");
    // The stored text is the same compact, sorted form as in the reply, so the size limit applies
    // to this form and not to the spelling in the payload.
    EXPECT_EQ(app.raw().one("SELECT spec, metrics FROM x_models WHERE id = 32"), R"({"a":[2],"b":1}|null)");
    // The same name replaces it (the row id is the table's next, which reuses the freed highest one); a
    // name that differs in case is a second model.
    app.advance(10);
    for (std::string_view name : {"two words", "Two words"})
        ASSERT_EQ(app.invoke("data_model_save", R"({"datasetId":1,"name":")" + std::string(name) +
                                                    R"(","kind":"k","target":"t","spec":1,"metrics":2})")
                      .substr(0, 1),
                  "{");
    // The replaced model has the new kind and creation time, and the seeded models 30 and 31 are
    // untouched.
    EXPECT_EQ(app.raw().rows("SELECT id, name, kind, created_at FROM x_models ORDER BY id"),
              (std::vector<std::string>{"30|m|linear|500", "31|n|tree|500",
                                        "32|two words|k|" + std::to_string(kStart + 10),
                                        "33|Two words|k|" + std::to_string(kStart + 10)}));
    EXPECT_EQ(app.raw().one("SELECT version, updated_at FROM x_datasets"), "3|200");

    // Here a missing dataset shows as a lookup that finds no row, where adding a note fails on the
    // foreign key instead.
    EXPECT_EQ(app.invoke_error("data_model_save",
                               R"({"datasetId":99,"name":"x","kind":"k","target":"t","spec":1,"metrics":2})"),
              "data storage error: Query returned no rows");
    EXPECT_EQ(app.invoke("data_model_delete", R"({"id":33})"), "null");
    EXPECT_EQ(app.invoke("data_model_delete", R"({"id":33})"), "null");
    // Left are the two seeded models and "two words".
    EXPECT_EQ(app.raw().one("SELECT count(*) FROM x_models"), "3");
}

TEST(DataCommands, TheSpecIsBoundedByItsStoredTextAndTheNameIsCheckedFirst) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
    }
    // A JSON string of exactly the limit: its two quotes and the letters between them.
    const std::string at_limit = "\"" + std::string(20'000'000 - 2, 'a') + "\"";
    // One letter more than at_limit, so 20,000,001 characters with the quotes.
    const std::string over = "\"" + std::string(20'000'000 - 1, 'a') + "\"";
    const auto payload = [](std::string_view name, const std::string& spec) {
        return R"({"datasetId":1,"name":")" + std::string(name) + R"(","kind":"k","target":"t","spec":)" +
               spec + R"(,"metrics":null})";
    };
    // This payload has a blank name and a spec that is too long. The name error comes back, so the
    // name is checked before the size.
    EXPECT_EQ(app.invoke_error("data_model_save", payload(" ", over)), "A model needs a name");
    EXPECT_EQ(app.invoke_error("data_model_save", payload("big", over)), "This model is too big to save");
    // The id is 32, the first after the seeded 31: the two refused saves used none up.
    EXPECT_NE(app.invoke("data_model_save", payload("big", at_limit)).find(R"("id":32)"), std::string::npos);
    EXPECT_EQ(app.raw().one("SELECT length(spec) FROM x_models WHERE id = 32"), "20000000");
}

TEST(DataCommands, ChatBindingsAreStoredAsGivenAndPrunedByRow) {
    App app;
    {
        auto raw = app.raw();
        seed_sales(raw);
        // Datasets 3 and 5 exist so that chats can be bound to them; 999, used below, is left
        // without a row.
        seed_dataset(raw, 3, 1);
        seed_dataset(raw, 5, 1);
    }
    const std::string empty = R"({"all":false,"datasets":[],"documents":[],"tables":[]})";
    // A conversation that was never set answers with the empty binding and not with an error.
    EXPECT_EQ(app.invoke("data_chat_get", R"({"conversationId":"never"})"), empty);

    // The list repeats 5, names a dataset that doesn't exist and isn't sorted, and there is an
    // unknown key. None of that is an error. What comes back is sorted and without duplicates, and
    // 999 is gone from it.
    EXPECT_EQ(
        app.invoke("data_chat_set",
                   R"({"conversationId":"a","sources":{"all":true,"datasets":[5,3,5,999],"tables":[11,10],)"
                   R"("documents":[21],"other":1}})"),
        "null");
    EXPECT_EQ(app.invoke("data_chat_get", R"({"conversationId":"a"})"),
              R"({"all":true,"datasets":[3,5],"documents":[21],"tables":[10,11]})");
    // The array form, with its trailing elements left out.
    EXPECT_EQ(app.invoke("data_chat_set", R"({"conversationId":"b","sources":[false,[1]]})"), "null");
    EXPECT_EQ(app.invoke("data_chat_get", R"({"conversationId":"b"})"),
              R"({"all":false,"datasets":[1],"documents":[],"tables":[]})");
    // An empty conversation id is accepted like any other, and it adds one row to the prune count
    // further down.
    EXPECT_EQ(app.invoke("data_chat_set", R"({"conversationId":"","sources":{"all":true}})"), "null");

    // A deleted table takes its bindings with it.
    EXPECT_EQ(app.invoke("data_delete_table", R"({"tableId":11})"), "null");
    EXPECT_EQ(app.invoke("data_chat_get", R"({"conversationId":"a"})"),
              R"({"all":true,"datasets":[3,5],"documents":[21],"tables":[10]})");

    // Rows, not conversations: "a" holds 2 datasets, 1 document, 1 table and all; "" holds all.
    EXPECT_EQ(app.invoke("data_chat_prune", R"({"keep":["b","b"]})"), "6");
    EXPECT_EQ(app.invoke("data_chat_get", R"({"conversationId":"a"})"), empty);
    EXPECT_EQ(app.invoke("data_chat_get", R"({"conversationId":"b"})"),
              R"({"all":false,"datasets":[1],"documents":[],"tables":[]})");
    // Setting replaces the whole binding. With an empty object every member falls back to false or
    // an empty list, so dataset 1 is unbound from "b".
    EXPECT_EQ(app.invoke("data_chat_set", R"({"conversationId":"b","sources":{}})"), "null");
    EXPECT_EQ(app.invoke("data_chat_get", R"({"conversationId":"b"})"), empty);
    EXPECT_EQ(app.invoke("data_chat_set", R"({"conversationId":"c","sources":{"all":true}})"), "null");
    // An empty `keep` list prunes every conversation. Only the "all" row of "c" is left by then,
    // because "b" has just been emptied, and a second run finds nothing.
    EXPECT_EQ(app.invoke("data_chat_prune", R"({"keep":[]})"), "1");
    EXPECT_EQ(app.invoke("data_chat_prune", R"({"keep":[]})"), "0");
    EXPECT_EQ(app.raw().one("SELECT count(*) FROM sqlite_temp_master"), "0");
}

}  // namespace
}  // namespace velmoran::datastore_test
