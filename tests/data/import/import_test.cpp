// Files picked, previewed and imported through the command handler as the data workspace calls them:
// the exact preview records, the token's life on the injected clock, the tables, profiles, indexes and
// links an import leaves, its progress events, and that a refused import leaves nothing behind.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "commands/attachments.h"
#include "data/import/support.h"
#include "json/writer.h"

namespace velmoran::dataimport_test {
namespace {

// invoke_error gives this text bare; the same refusal through invoke comes with "rejected: " in
// front, which is how the token tests spell it.
constexpr std::string_view kPickAgain = "Pick the file again";

// The last row gets its line feed too, and an empty string becomes a blank line, which a sheet's
// row numbers count.
std::string lines(std::initializer_list<std::string_view> rows) {
    std::string out;
    for (auto row : rows)
        out += std::string(row) + "\n";
    return out;
}

// The first column counts from 0 and the optional cell fills a second one, so the header must name
// both: ("id,name", 10, "x") gives the rows 0,x to 9,x. The header is not part of the row count.
std::string numbered_csv(std::string_view header, std::size_t rows, std::string_view cell = "") {
    std::string out = std::string(header) + "\n";
    for (std::size_t i = 0; i < rows; ++i)
        out += std::to_string(i) + (cell.empty() ? "" : "," + std::string(cell)) + "\n";
    return out;
}

// Thirty files are answered with 25 entries, f100 to f124. Since each file holds its own number,
// the sample shows that an entry was read from the file it names, and a changed order would show
// up in both places.
TEST(DataPick, GivesTheFirstTwentyFiveFilesInTheDialogsOrder) {
    ImportApp t;
    std::vector<fs::path> paths;
    for (int i = 0; i < 30; ++i)
        paths.push_back(t.write("f" + std::to_string(100 + i) + ".csv", "a\n" + std::to_string(i) + "\n"));
    const json::Value entries = parsed(t.pick(paths));
    ASSERT_EQ(entries.as_array().size(), 25u);
    for (int i = 0; i < 25; ++i) {
        const json::Value& entry = entries.as_array()[i];
        // The token differs from run to run, so its form is checked first and it is then put into
        // the expected text as it came.
        const std::string token = entry.get("token")->as_string();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{24}"))) << token;
        // Parsing an entry and writing it again puts the keys in alphabetical order. This
        // comparison therefore holds the values but not the order that goes out, which the next
        // test checks on the raw text.
        EXPECT_EQ(
            json::to_text(entry),
            R"({"document":null,"error":null,"image":null,"kind":"table","name":"f)" +
                std::to_string(100 + i) +
                R"(.csv","sheets":[{"columns":[{"kind":"integer","label":"a","unreadable":0}],"dayFirst":true,)"
                R"("headerRow":1,"index":0,"label":"f)" +
                std::to_string(100 + i) + R"(","rows":1,"sample":[[")" + std::to_string(i) +
                R"("]],"skipped":0}],"token":")" + token + R"("})");
    }
    const auto shown = t.app.dialogs().shown();
    // One dialog served the whole pick. The extension count with its first and last entry notices
    // a kind of file being added or dropped without listing them all here.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Add data");
    ASSERT_EQ(shown[0].filters.size(), 2u);
    EXPECT_EQ(shown[0].filters[0].name, "Spreadsheets, documents and pictures");
    EXPECT_EQ(shown[0].filters[0].extensions.size(), 28u);
    EXPECT_EQ(shown[0].filters[0].extensions.front(), "csv");
    EXPECT_EQ(shown[0].filters[0].extensions.back(), "bmp");
    EXPECT_EQ(shown[0].filters[1].name, "All files");

    // A dialog closed without a choice answers with no value. That has to come back as an empty
    // list, not as a refusal.
    t.app.dialogs().queue_answer(std::nullopt);
    EXPECT_EQ(t.invoke("data_pick"), "[]");
}

TEST(DataPick, PreviewsKeepTheirKeysInOrderWithEveryValueWritten) {
    ImportApp t;
    const auto path =
        t.write("sheet.csv",
                lines({"Title", "", "Name,Amount,When", "Ada,12,3/4/2024", "Bob,x,25/4/2024", "Total,12,"}));
    const std::string text = t.pick({path});
    const std::string token = parsed(text).as_array()[0].get("token")->as_string();
    // The whole answer is compared as text because key order is part of what is being held;
    // parsing it would lose that. The sample keeps the cells as written, so 3/4/2024 is not yet
    // turned into its stored form.
    EXPECT_EQ(text,
              R"([{"token":")" + token +
                  R"(","name":"sheet.csv","kind":"table","sheets":[{"index":0,"label":"sheet","headerRow":3,)"
                  R"("columns":[{"label":"Name","kind":"text","unreadable":0},)"
                  R"({"label":"Amount","kind":"text","unreadable":0},)"
                  R"({"label":"When","kind":"date","unreadable":0}],)"
                  R"("sample":[["Ada","12","3/4/2024"],["Bob","x","25/4/2024"]],"rows":2,"skipped":1,)"
                  R"("dayFirst":true}],"document":null,"image":null,"error":null}])");
}

// Both limits are inclusive and tested one byte apart: 5 x 1,048,576 = 5,242,880 bytes still
// brings the picture along, and 20 x 1,048,576 = 20,971,520 is still accepted. Between the two the
// entry has neither an image nor an error. One byte past the upper limit still prints as 20 MB, so
// the message names the same figure twice.
TEST(DataPick, PicturesAreShownUpToFiveMebibytesAndRefusedPastTwenty) {
    struct Case {
        std::uint64_t size;
        bool image;
        std::string_view error;  // empty: none
    };
    const Case cases[] = {
        {5'242'880, true, ""},
        {5'242'881, false, ""},
        {20'971'520, false, ""},
        {20'971'521, false, "This picture is too big (20 MB); the limit is 20 MB"},
    };
    ImportApp t;
    for (const auto& c : cases) {
        const auto path = t.sized("p" + std::to_string(c.size) + ".gif", c.size);
        const json::Value entry = parsed(t.pick({path})).as_array().at(0);
        EXPECT_EQ(entry.get("kind")->as_string(), "image") << c.size;
        EXPECT_EQ(!entry.get("image")->is_null(), c.image) << c.size;
        // The prefix compared is exactly 22 characters long; the encoded bytes after it are left
        // out of the check.
        if (c.image)
            EXPECT_EQ(entry.get("image")->as_string().substr(0, 22), "data:image/gif;base64,") << c.size;
        if (c.error.empty()) {
            EXPECT_TRUE(entry.get("error")->is_null()) << c.size;
        } else {
            EXPECT_EQ(entry.get("error")->as_string(), c.error) << c.size;
            // A refused file's entry carries a token like the others, but that token was not
            // registered, so importing with it is answered as if it were unknown.
            const std::string token = entry.get("token")->as_string();
            EXPECT_EQ(t.invoke_error("data_import", R"({"token":")" + token + R"(","name":"","sheets":[]})"),
                      kPickAgain);
        }
    }
}

// All three tokens are made at the same moment of a clock that moves only through advance, so each
// can end in its own way: the first by being used, the third by being forgotten, the second by
// age.
TEST(PendingTokens, LiveTwoHoursOnTheInjectedClockAndSurviveAFailedImport) {
    ImportApp t;
    const std::string first = t.token_of(t.write("a.csv", "v\n1\n"));
    const std::string second = t.token_of(t.write("b.csv", "v\n2\n"));
    const std::string third = t.token_of(t.write("c.csv", "v\n3\n"));
    // The sheets argument defaults to an empty list, which imports the file with the choices
    // guessed for it.
    auto import = [&](const std::string& token, std::string_view sheets = "[]") {
        return t.invoke("data_import",
                        R"({"token":")" + token + R"(","name":"","sheets":)" + std::string(sheets) + "}");
    };
    // A refusal keeps the token for another try with other choices.
    EXPECT_EQ(import(first, R"([{"index":0,"include":false}])"),
              "rejected: Nothing to import: the chosen sheets have no rows");
    // The refused attempt must not leave an empty dataset, or the successful retry below would be
    // the second one.
    EXPECT_EQ(t.raw().one("SELECT COUNT(*) FROM x_datasets"), "0");
    // Two hours are 7,200,000 ms, so this stops one millisecond short and the first token still
    // works.
    t.advance(7'199'999);
    EXPECT_EQ(parsed(import(first)).get("name")->as_string(), "a");
    EXPECT_EQ(import(first), "rejected: Pick the file again");  // gone once used
    // Forgetting a token that does not exist is passed over without an error, and the known one
    // after it in the list is still dropped.
    EXPECT_EQ(t.invoke("data_pending_forget", R"({"tokens":["nothing",")" + third + R"("]})"), "null");
    EXPECT_EQ(import(third), "rejected: Pick the file again");
    // Now exactly two hours have passed, and that already counts as expired. The second token was
    // neither used nor forgotten, so its age is the sole reason for the refusal.
    t.advance(1);
    EXPECT_EQ(import(second), "rejected: Pick the file again");

    // A failed preview registers nothing.
    const json::Value broken = parsed(t.pick({t.write("broken.xlsx", "Name,Amount\n")})).as_array().at(0);
    // An xlsx file is a zip archive, so plain text under that extension cannot be opened. The
    // failure is reported inside the entry and the pick itself still succeeds.
    EXPECT_FALSE(broken.get("error")->is_null());
    EXPECT_EQ(json::to_text(*broken.get("sheets")), "[]");
    EXPECT_EQ(import(broken.get("token")->as_string()), "rejected: Pick the file again");
}

// Four columns of different shape go through one import: repeated text, a mostly empty number
// column, a date whose name SQLite reserves, and a text column with a single filled cell.
TEST(DataImport, ACsvBecomesATypedTableWithProfilesAnIndexAndOneProgressEvent) {
    ImportApp t;
    std::string csv = "region,code,when,note\n";
    const char* regions[] = {"north", "north", "south", "north", "east",
                             "south", "north", "east",  "south", "north"};
    // The loop below gives code the values 1, 2, 2 and then seven empty cells, when the days 1 to
    // 10 of January, and note one n/a in the fifth row.
    for (int i = 0; i < 10; ++i)
        csv += std::string(regions[i]) + "," + (i < 3 ? std::to_string(i == 0 ? 1 : 2) : "") + ",2024-01-" +
               (i < 9 ? "0" : "") + std::to_string(i + 1) + "," + (i == 4 ? "n/a" : "") + "\n";
    const fs::path path = t.write("sales.csv", csv);
    const std::string token = t.token_of(path);
    // A name made of spaces counts as none, so the dataset takes the file's name without its
    // extension.
    const json::Value dataset =
        parsed(t.invoke("data_import", R"({"token":")" + token + R"(","name":"   ","sheets":[]})"));
    EXPECT_EQ(dataset.get("name")->as_string(), "sales");
    auto raw = t.raw();
    EXPECT_EQ(raw.one("SELECT sql_name, label, source, row_count, skipped FROM x_tables"),
              "sales|sales|sales.csv|10|0");
    // Empty cells stay out of the figures: code has 3 filled cells of 10, sum 1 + 2 + 2 = 5 and
    // mean 5 / 3. Top values come with the most frequent first, so 2 stands before 1. The n/a cell
    // counts as ordinary filled text.
    EXPECT_EQ(
        raw.rows(
            "SELECT position, sql_name, label, kind, unreadable, profile FROM x_columns ORDER BY position"),
        (std::vector<std::string>{
            R"(0|region|region|text|0|{"distinct":3,"filled":10,"top":[["north",5],["south",3],["east",2]]})",
            R"(1|code|code|integer|0|{"distinct":2,"filled":3,"max":2.0,"mean":1.6666666666666667,"min":1.0,"sum":5.0,"top":[[2,2],[1,1]]})",
            R"(2|when_|when|date|0|{"distinct":10,"filled":10,"max":"2024-01-10","min":"2024-01-01"})",
            R"(3|note|note|text|0|{"distinct":1,"filled":1,"top":[["n/a",1]]})",
        }));
    // SQLite keeps the statement as it was given, so this compares the exact column order, types
    // and quoting. The column is renamed to when_, while its label above stays when.
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'sales'"),
              R"(CREATE TABLE "sales" ("region" TEXT, "code" INTEGER, "when_" TEXT, "note" TEXT))");
    // Of the four columns just the date gets an index, named after the table and the column's SQL
    // name with two underscores between.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'sales'"),
              std::vector<std::string>{"sales__when_"});  // "when" is a reserved word
    // Ten rows are too few for an event along the way, so the single one is the closing total.
    EXPECT_EQ(t.progress(), std::vector<std::string>{R"({"token":")" + token + R"(","rows":10})"});
}

// Table and column names must be free in SQLite's sense, which ignores case, and that covers
// tables the import did not make itself.
TEST(DataImport, TwoSheetsAndTakenNamesGetTheirNumbers) {
    ImportApp t;
    // This table is created directly and has no row in x_tables, so a check against the imported
    // tables alone would miss it.
    t.raw().exec("CREATE TABLE ORDERS (x)");
    // A success starts with the dataset's id and a refusal with "rejected: ", so six characters
    // tell them apart.
    ASSERT_EQ(t.import(fixture("sales.xlsx")).substr(0, 6), R"({"id":)");
    auto raw = t.raw();
    // With two sheets in a workbook, the sheet's name joins the file's in the table name, the
    // label and the source.
    EXPECT_EQ(raw.rows("SELECT sql_name, label, source, row_count FROM x_tables ORDER BY id"),
              (std::vector<std::string>{"sales_sheet1|sales Sheet1|sales.xlsx \u203A Sheet1|10",
                                        "sales_sheet2|sales Sheet2|sales.xlsx \u203A Sheet2|20"}));
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'sales%'"),
              std::vector<std::string>{"sales_sheet1__joined"});

    // Orders in lower case clashes with the existing ORDERS and becomes orders_2; numbering starts
    // at 2. In the same way Amount and amount would be one column to SQLite, so the second becomes
    // amount_2.
    ASSERT_EQ(t.import(t.write("Orders.csv", "Amount,amount,Field\n1,2,3\n")).substr(0, 6), R"({"id":)");
    EXPECT_EQ(raw.one("SELECT sql_name FROM x_tables ORDER BY id DESC LIMIT 1"), "orders_2");
    EXPECT_EQ(raw.rows("SELECT sql_name FROM x_columns WHERE table_id = (SELECT MAX(id) FROM x_tables) ORDER "
                       "BY position"),
              (std::vector<std::string>{"amount", "amount_2", "field"}));

    // Names are unique over the whole file, not per dataset; a label without letters makes "data".
    ASSERT_EQ(t.import(t.write("sales.csv", "a\n1\n")).substr(0, 6), R"({"id":)");
    // The extension is dropped before the name is made, so this file wants the same table name as
    // sales.csv just before it. That one could still have plain sales, because the workbook took
    // only its two longer names.
    ASSERT_EQ(t.import(t.write("sales.tsv", "a\n1\n")).substr(0, 6), R"({"id":)");
    ASSERT_EQ(t.import(t.write("field.csv", "a\n1\n")).substr(0, 6), R"({"id":)");
    EXPECT_EQ(raw.rows("SELECT sql_name FROM x_tables ORDER BY id DESC LIMIT 3"),
              (std::vector<std::string>{"data", "sales_2", "sales"}));
}

TEST(DataImport, ChoicesInBothFormsPickSheetsKindsAndLabels) {
    ImportApp t;
    // Both dates read either way round, so the stored values show which order was used.
    const fs::path path = t.write("q.csv", lines({"when,code,size", "01/02/2024,7,1", "03/04/2024,8,2"}));
    const std::string token = t.token_of(path);
    // The array form; "date" read day first, an unknown kind keeps the guess, the label kept as given.
    const std::string done = t.invoke(
        "data_import",
        R"({"token":")" + token +
            R"(","name":"Q1  figures ","sheets":[[0,true,null,["date","Integer","text"],true,"  Q1 totals  "]]})");
    // The dataset's name is trimmed and its inner run of spaces becomes one, unlike the sheet's
    // label, which the next check finds unchanged even though the table name is made from it.
    EXPECT_EQ(parsed(done).get("name")->as_string(), "Q1 figures");
    auto raw = t.raw();
    EXPECT_EQ(raw.one("SELECT sql_name, label FROM x_tables"), "q1_totals|  Q1 totals  ");
    EXPECT_EQ(raw.rows("SELECT kind FROM x_columns ORDER BY position"),
              (std::vector<std::string>{"date", "integer", "text"}));
    // Day first turns 01/02/2024 into 2024-02-01; month first would have stored 2024-01-02.
    EXPECT_EQ(raw.rows("SELECT when_, size FROM q1_totals"),
              (std::vector<std::string>{"2024-02-01|1", "2024-04-03|2"}));

    // The import above used up its token, so the file is picked again. This one serves all three
    // refusals below, since none of them consumes it.
    const std::string again = t.token_of(path);
    // An include of null is refused while reading the arguments, before any import starts. The cut
    // at 49 characters keeps the fixed start of the message and leaves out the detail after it.
    EXPECT_EQ(t.invoke_error("data_import", R"({"token":")" + again +
                                                R"(","name":"x","sheets":[{"index":0,"include":null}]})")
                  .substr(0, 49),
              "invalid args `sheets` for command `data_import`: ");
    // The index is required, whereas include may be missing: the last case leaves it out and gets
    // as far as the import.
    EXPECT_EQ(t.invoke_error("data_import",
                             R"({"token":")" + again + R"(","name":"x","sheets":[{"include":true}]})")
                  .substr(0, 49),
              "invalid args `sheets` for command `data_import`: ");
    // Choices for sheets that are not there pass over every sheet.
    EXPECT_EQ(
        t.invoke_error("data_import", R"({"token":")" + again + R"(","name":"x","sheets":[{"index":3}]})"),
        "Nothing to import: the chosen sheets have no rows");
}

TEST(DataImport, IntoAnExistingDatasetRaisesItsVersionAndIntoADeletedOneLeavesNothing) {
    ImportApp t;
    const auto first = parsed(t.import(t.write("one.csv", "a\n1\n")));
    const std::int64_t id = static_cast<std::int64_t>(first.get("id")->as_u64());
    // Moving the clock between the two imports makes the change of updatedAt an exact 5000 instead
    // of merely some later time.
    t.advance(5000);
    const auto second =
        parsed(t.import(t.write("two.csv", "b\n2\n"),
                        R"("into":)" + std::to_string(id) + R"(,"name":"ignored","sheets":[])"));
    // When importing into a dataset that exists, the name sent along is ignored and the dataset
    // keeps its own.
    EXPECT_EQ(second.get("name")->as_string(), "one");
    EXPECT_EQ(second.get("version")->as_u64(), 2u);
    EXPECT_EQ(second.get("updatedAt")->as_u64(), first.get("updatedAt")->as_u64() + 5000);
    EXPECT_EQ(second.get("tables")->as_array().size(), 2u);
    EXPECT_EQ(t.raw().one("SELECT COUNT(*) FROM x_datasets"), "1");

    // No dataset has this id. The refusal comes from the database's foreign key, so the error text
    // is SQLite's own behind a fixed start.
    const std::string gone = R"("into":999,"name":"x","sheets":[])";
    EXPECT_EQ(t.import(t.write("three.csv", "c\n3\n"), gone),
              "rejected: Couldn't save the data: FOREIGN KEY constraint failed");
    // A picture needs its own check: undoing the database work cannot take back a copied file, so
    // the copy has to be removed separately.
    EXPECT_EQ(t.import(t.write("photo.png", "\x89PNG\r\n\x1a\n"), gone),
              "rejected: Couldn't save the data: FOREIGN KEY constraint failed");
    auto raw = t.raw();
    // The two tables left are those of the successful imports. Looking in sqlite_master as well
    // shows that the data table itself is gone, not just its row in x_tables.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_tables"), "2");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'three'"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_documents"), "0");
    EXPECT_EQ(t.stored_files(), std::vector<std::string>{});
}

TEST(DataImport, PicturesAreKeptUnderARandomNameAndCheckedAgainWhenCopied) {
    ImportApp t;
    const auto dataset = parsed(t.import(t.write("Photo.JPG", "\xff\xd8\xff\xe0 jpeg bytes")));
    auto raw = t.raw();
    const std::string row =
        raw.one("SELECT name, kind, file, chars, described, pages, unit FROM x_documents");
    // The stored name is 24 random hex digits with the extension in lower case, while the original
    // name stays in its own column. A picture has no text, hence 0 characters and no pages or
    // unit.
    EXPECT_TRUE(
        std::regex_match(row, std::regex(R"(Photo\.JPG\|image\|[0-9a-f]{24}\.jpg\|0\|0\|NULL\|NULL)")))
        << row;
    const auto files = t.stored_files();
    ASSERT_EQ(files.size(), 1u);
    // The text before the file name, "Photo.JPG|image|", is 16 characters long, and 24 digits plus
    // ".jpg" make 28.
    EXPECT_EQ(row.substr(16, 28), files[0]);
    EXPECT_EQ(test::read_file(t.store().files / files[0]), "\xff\xd8\xff\xe0 jpeg bytes");
    EXPECT_EQ(dataset.get("name")->as_string(), "Photo");
    // A picture brings no rows and sends no event at all, unlike a document without tables, which
    // sends one with 0.
    EXPECT_EQ(t.progress(), std::vector<std::string>{});

    // Replaced by a larger file after its preview: the copy is measured, refused, and nothing stays.
    const fs::path grown = t.write("grown.png", "\x89PNG small");
    const std::string token = t.token_of(grown);
    // The preview saw a few bytes, so this size, one byte over the limit, can be noticed only at
    // the import.
    fs::resize_file(grown, 20'971'521);
    const std::string payload = R"({"token":")" + token + R"(","name":"","sheets":[]})";
    EXPECT_EQ(t.invoke_error("data_import", payload), "This picture is too big (20 MB); the limit is 20 MB");
    // The one file left is the copy of Photo.JPG from above; the refused copy is gone.
    EXPECT_EQ(t.stored_files().size(), 1u);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_documents"), "1");
    // Back under the limit, the very same payload succeeds, because a refusal does not use up the
    // token.
    fs::resize_file(grown, 100);
    EXPECT_EQ(parsed(t.invoke("data_import", payload)).get("name")->as_string(),
              "grown");  // the token stayed
    EXPECT_EQ(t.stored_files().size(), 2u);
}

TEST(DataImport, ADocumentKeepsItsPassagesAndItsTables) {
    ImportApp t;
    // The import below uses this token, while the preview comes from a separate pick of the same
    // file; neither pick disturbs the other.
    const std::string token = t.token_of(fixture("report.docx"));
    const json::Value preview = parsed(t.pick({fixture("report.docx")})).as_array().at(0);
    EXPECT_EQ(preview.get("kind")->as_string(), "document");
    const json::Value& stats = *preview.get("document");
    // The number of pages is unknown for this document, yet the unit is still given, so null here
    // does not mean that pages do not apply.
    EXPECT_TRUE(stats.get("pages")->is_null());
    EXPECT_EQ(stats.get("unit")->as_string(), "pages");
    EXPECT_EQ(stats.get("passages")->as_u64(), 1u);
    EXPECT_EQ(stats.get("snippet")->as_string().substr(0, 41), "The quarterly report says prices went up.");
    EXPECT_EQ(preview.get("sheets")->as_array().size(), 1u);
    const auto dataset =
        parsed(t.invoke("data_import", R"({"token":")" + token + R"(","name":"","sheets":[]})"));
    EXPECT_EQ(dataset.get("name")->as_string(), "report");
    auto raw = t.raw();
    EXPECT_EQ(raw.one("SELECT name, kind, pages, unit, described, file FROM x_documents"),
              "report.docx|document|NULL|pages|1|NULL");
    // The passage's context is the file name without its extension. The table's source in the next
    // check keeps the extension.
    EXPECT_EQ(raw.one("SELECT COUNT(*), MIN(context) FROM x_passages"), "1|report");
    EXPECT_EQ(raw.one("SELECT source, row_count FROM x_tables"), "report.docx|2");
    EXPECT_EQ(raw.rows("SELECT sql_name, kind FROM x_columns ORDER BY position"),
              (std::vector<std::string>{"item|text", "price|number"}));
    // Progress counts table rows only, so the two rows of the price table show and the passage
    // does not.
    EXPECT_EQ(t.progress(), std::vector<std::string>{R"({"token":")" + token + R"(","rows":2})"});
}

TEST(DataImport, ADocumentWithoutTablesGivesOneProgressEventOfNoRows) {
    ImportApp t;
    const std::string token = t.token_of(t.write("notes.v1.txt", "First line of the notes.\nSecond line."));
    const auto dataset =
        parsed(t.invoke("data_import", R"({"token":")" + token + R"(","name":"","sheets":[]})"));
    // Only the last extension is dropped, so a dot inside the name survives.
    EXPECT_EQ(dataset.get("name")->as_string(), "notes.v1");
    auto raw = t.raw();
    // The character count includes the line feed: 24 + 1 + 12 = 37.
    EXPECT_EQ(raw.one("SELECT name, kind, unit, chars FROM x_documents"), "notes.v1.txt|document|pages|37");
    EXPECT_EQ(raw.one("SELECT page, position, context FROM x_passages"), "NULL|0|notes.v1");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_tables"), "0");
    EXPECT_EQ(t.progress(), std::vector<std::string>{R"({"token":")" + token + R"(","rows":0})"});
}

// An event comes at each full ten thousand rows, and a last one gives the total of 37,000. The
// count runs on from one table to the next instead of starting again.
TEST(DataImport, ProgressCountsAcrossTheTablesOfOneImport) {
    ImportApp t;
    const std::string token = t.token_of(fixture("progress.xlsx"));
    ASSERT_EQ(t.invoke("data_import", R"({"token":")" + token + R"(","name":"","sheets":[]})").substr(0, 6),
              R"({"id":)");
    std::vector<std::string> expected;
    for (int rows : {10'000, 20'000, 30'000, 37'000})
        expected.push_back(R"({"token":")" + token + R"(","rows":)" + std::to_string(rows) + "}");
    EXPECT_EQ(t.progress(), expected);
}

TEST(DataImport, OverTheRowLimitNothingIsLeftBehind) {
    ImportApp t;
    // Lowering the store's limit lets six rows stand for a huge file. The limit is inclusive, as
    // the five-row import at the end shows.
    t.store().import_row_limit = 5;
    EXPECT_EQ(t.import(t.write("six.csv", numbered_csv("n", 6))),
              "rejected: This data has more than 5 rows; split it into smaller files");
    auto raw = t.raw();
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM x_datasets"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'six'"), "0");
    EXPECT_EQ(t.import(t.write("five.csv", numbered_csv("n", 5))).substr(0, 6), R"({"id":)");
}

// 2400 x 4,000,000,000,000,000 is 9.6e18, above the largest 64-bit integer of about 9.22e18.
// SQLite's own SUM over integers fails with an overflow there, so the total has to be taken as a
// float.
TEST(DataImport, ATotalPastSixtyFourBitIntegersIsSummedAsAFloat) {
    ImportApp t;
    std::string csv = "account\n";
    for (int i = 0; i < 2400; ++i)
        csv += std::to_string(4'000'000'000'000'000LL + i) + "\n";
    ASSERT_EQ(t.import(t.write("accounts.csv", csv)).substr(0, 6), R"({"id":)");
    auto raw = t.raw();
    EXPECT_EQ(raw.one("SELECT kind FROM x_columns"), "integer");
    const json::Value profile = parsed(raw.one("SELECT profile FROM x_columns"));
    ASSERT_EQ(profile.get("sum")->type(), json::Type::F64);
    // The added 0 to 2399 come to 2,878,800, which the expected value leaves out and the tolerance
    // of 1e7 covers. The smallest value is below 2^53, so a double holds it exactly and it can be
    // compared without a tolerance.
    EXPECT_NEAR(profile.get("sum")->as_f64(), 2400 * 4e15, 1e7);
    EXPECT_EQ(profile.get("min")->as_f64(), 4e15);
    // The key is missing altogether, not null: with 2400 different values there is no list of top
    // ones.
    EXPECT_EQ(profile.get("top"), nullptr);
}

// The three tables go into one dataset so that their columns can be matched. Nine of ten different
// values are enough for orders, so the bound is inclusive, and eight of ten leave returns without
// a link.
TEST(DataImport, LinksNeedNineTenthsOfTheValuesAmongTheKeys) {
    ImportApp t;
    const auto customers = parsed(t.import(t.write("customers.csv", numbered_csv("id,name", 10, "x"))));
    const std::string into =
        R"("into":)" + std::to_string(customers.get("id")->as_u64()) + R"(,"name":"","sheets":[])";
    // The ids are 0..9. Ten different values each: 0..8 and 99 (nine tenths among the ids), 0..7, 98 and
    // 99 (eight tenths).
    std::string orders = "customer_id\n", returns = "customer_id\n";
    // Each holds one value twice, so neither is a key the other could link to.
    for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 99, 0})
        orders += std::to_string(v) + "\n";
    for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 98, 99, 0})
        returns += std::to_string(v) + "\n";
    ASSERT_EQ(t.import(t.write("orders.csv", orders), into).substr(0, 6), R"({"id":)");
    const auto detail = parsed(t.import(t.write("returns.csv", returns), into));
    // The link is stored as unconfirmed. Naming both tables through the joins also shows its
    // direction, from the repeated values to the unique ids.
    EXPECT_EQ(
        t.raw().rows("SELECT t.sql_name, l.column_name, r.sql_name, l.ref_column, l.confirmed FROM x_links l "
                     "JOIN x_tables t ON t.id = l.table_id JOIN x_tables r ON r.id = l.ref_table_id"),
        std::vector<std::string>{"orders|customer_id|customers|id|0"});
    // Tables come in the order they were imported, so index 1 is orders. The answer to a later
    // import still carries the link found earlier.
    EXPECT_EQ(json::to_text(*detail.get("tables")->as_array()[1].get("links")),
              R"([{"column":"customer_id","refColumn":"id","table":"customers"}])");
}

TEST(DataPreviewAttachment, ReadsTheKeptCopyAndRefusesWhatIsNotOne) {
    ImportApp t;
    const fs::path keep = commands::attachments::attachments_dir(t.app.app());
    // The id is 24 hex digits. Upper case is accepted here, although tokens made by a pick come in
    // lower case.
    const std::string id = "0123456789abcdefABCDEF01";
    fs::create_directories(keep / id);
    test::write_file(keep / id / "table.csv", "a,b\n1,2\n");
    struct Case {
        std::string id;
        std::string name;
        std::string_view error;
    };
    const std::string missing =
        "That attached file is no longer on this computer; add it from the Knowledge base page";
    // The first four fail on form alone: 23 digits, a letter past f, a picture's extension, and a
    // path leading out of the folder. The last is well formed but not there, and so gets the
    // message meant for the user.
    const Case cases[] = {
        {id.substr(1), "table.csv", "invalid attachment"},
        {"0123456789abcdefABCDEF0g", "table.csv", "invalid attachment"},
        {id, "photo.png", "invalid attachment"},
        {id, "../x.csv", "invalid attachment"},
        {id, "other.csv", missing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error("data_preview_attachment",
                                 R"({"id":")" + c.id + R"(","name":")" + c.name + R"("})"),
                  c.error)
            << c.id << " " << c.name;
    // The answer is an entry like those of a pick, with a token registered for import, so the kept
    // copy goes through the same data_import as any other file.
    const json::Value entry =
        parsed(t.invoke("data_preview_attachment", R"({"id":")" + id + R"(","name":"table.csv"})"));
    EXPECT_EQ(entry.get("name")->as_string(), "table.csv");
    const std::string payload =
        R"({"token":")" + entry.get("token")->as_string() + R"(","name":"","sheets":[]})";
    EXPECT_EQ(parsed(t.invoke("data_import", payload)).get("name")->as_string(), "table");
}

}  // namespace
}  // namespace velmoran::dataimport_test

namespace velmoran::dataimport_test {
namespace {

TEST(DataImport, AStoreThatCannotTakeThePictureOrIsPoisonedRefuses) {
    ImportApp t;
    // A file where the files folder should be: the folder cannot be made.
    test::write_file(t.store().files, "not a folder");
    const std::string token = t.token_of(t.write("photo.png", "\x89PNG"));
    const std::string payload = R"({"token":")" + token + R"(","name":"","sheets":[]})";
    // Only the fixed start, 27 characters, is compared; what follows is the system's reason and
    // differs between platforms.
    EXPECT_EQ(t.invoke_error("data_import", payload).substr(0, 27), "Couldn't keep the picture: ");
    EXPECT_EQ(t.raw().one("SELECT COUNT(*) FROM x_datasets"), "0");

    // A holder that failed half-way leaves the store unusable for the rest of the run.
    try {
        // The throw has to happen while the guard is held: its destruction during the unwinding is
        // what marks the store as unusable.
        auto locked = t.store().conn->lock();
        throw std::runtime_error("failed while holding the store");
    } catch (const std::runtime_error&) {
    }
    // Picking and previewing still work on a poisoned store; the refusal comes when the import
    // needs the connection.
    const std::string sheet = t.token_of(t.write("a.csv", "v\n1\n"));
    EXPECT_EQ(t.invoke_error("data_import", R"({"token":")" + sheet + R"(","name":"","sheets":[]})"),
              "data storage is unavailable");
    // With the blocking file gone the picture can be copied, so this import gets past its first
    // error and fails at the store instead. The token is still good because the earlier refusal
    // kept it.
    std::filesystem::remove(t.store().files);
    EXPECT_EQ(t.invoke_error("data_import", payload), "data storage is unavailable");
    EXPECT_EQ(t.stored_files(), std::vector<std::string>{});  // the copy went again
}

}  // namespace
}  // namespace velmoran::dataimport_test
