// The read-only query engine: what the authorizer lets through, the sentences of every refusal, the
// row, time and memory bounds, and the conversion of values.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "data/query/query.h"
#include "data/store/support.h"
#include "json/reader.h"

namespace velmoran::datastore_test {
namespace {

// Checks which SQL statements the query engine runs, how it words each refusal and how it bounds
// and converts results. Most tests go through the data_query command: query_payload builds the
// JSON, query() and refusal() send it, and rows() cuts the running time off the answer. The
// deadline and the wording of errors are tested by calling run_select and describe_error directly,
// because they need a chosen clock or error text. Dataset 1 holds the tables a query may use;
// dataset 2 holds one table, secret, that should stay out of reach unless it is picked.
constexpr std::string_view kListing = "sales, Sales_2024, blobs";
// Shared by many of the refusals below. The names appear in the order of the seeded table ids 10,
// 11 and 12 and in their stored spelling.
const std::string kOnlyTables = "Only SELECT queries on these tables are allowed: " + std::string(kListing);

// A clock whose monotonic time moves on by a tenth of a second each time it is read, so a statement that
// runs on finds its deadline passed after a few progress checks, without any real wait.
class TickingClock final : public framework::Clock {
public:
    std::int64_t now_ms() const override { return 0; }
    std::chrono::steady_clock::time_point steady_now() const override {
        // The count rises before it is used, so the readings are 100 ms, 200 ms and so on. A
        // one-second limit counted from the first reading is reached at the eleventh, 1100 ms.
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(100 * ++reads_));
    }
    // Finishes at once, so nothing that sleeps on this clock really waits.
    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds) override { co_return; }

private:
    // Mutable because steady_now() is const and yet has to count its own calls.
    mutable std::atomic<std::int64_t> reads_{0};
};

// The rest is placed after datasetIds and inside the closing brace, so it must begin with its own
// comma, as in ,"maxRows":2.
std::string query_payload(std::string_view sql, std::string_view rest = "") {
    std::string escaped;
    for (char ch : sql) {
        // Adds just the backslash; the character itself follows on the next line. A newline is
        // replaced by its two-character escape there instead.
        if (ch == '"' || ch == '\\') escaped += '\\';
        escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    return R"({"sql":")" + escaped + R"(","datasetIds":[1])" + std::string(rest) + "}";
}

struct QueryTest : ::testing::Test {
    App app;
    RawFile raw = app.raw();
    QueryTest() {
        // Some values are chosen for their conversion: 1e999 overflows to infinity, the 3 in a
        // REAL column becomes 3.0, and the text in blobs has a byte that is not valid UTF-8.
        // Sales_2024 has a capital letter so that names can be tried in another case.
        raw.exec(R"sql(
INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'Shop', 1, 1), (2, 'Other', 1, 1);
INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) VALUES
  (10, 1, 'sales', 'Sales', 's.csv', 1), (11, 1, 'Sales_2024', 'Sales 2024', 's.xlsx', 1),
  (12, 1, 'blobs', 'Blobs', 'b.csv', 1), (13, 2, 'secret', 'Secret', 'x.csv', 1);
CREATE TABLE sales (region TEXT, amount REAL);
INSERT INTO sales VALUES ('north', 10.5), ('south', 1e999), ('east', 3);
CREATE TABLE Sales_2024 (region TEXT, amount INTEGER);
INSERT INTO Sales_2024 VALUES ('west', 7), ('north', 9);
CREATE TABLE blobs (b BLOB, t TEXT);
INSERT INTO blobs VALUES (x'00ff', CAST(x'61ff62' AS TEXT));
CREATE TABLE secret (pin TEXT);
INSERT INTO secret VALUES ('1234');
)sql");
    }
    std::string query(std::string_view sql, std::string_view rest = "") {
        return app.invoke("data_query", query_payload(sql, rest));
    }
    // The counterpart of query() for statements that must fail; it returns the error's sentence.
    std::string refusal(std::string_view sql, std::string_view rest = "") {
        return app.invoke_error("data_query", query_payload(sql, rest));
    }
    // The rows of an answer, without its time.
    std::string rows(std::string_view sql, std::string_view rest = "") {
        // The time differs from run to run, so everything from the millis field on is cut and the
        // closing brace put back. This relies on millis being the last field. A reply without it
        // is returned whole, which lets a failed comparison show it in full.
        const std::string reply = query(sql, rest);
        const std::size_t millis = reply.find(",\"millis\":");
        return millis == std::string::npos ? reply : reply.substr(0, millis) + "}";
    }
};

TEST_F(QueryTest, HostileStatementsAreRefusedWithTheirSentence) {
    struct Case {
        std::string_view name;
        std::string_view sql;
        std::string error;
    };
    // The order of the checks shows in the sentences. A DELETE after a SELECT is refused as a
    // forbidden action, whereas two SELECTs are refused for being two statements. VACUUM passes
    // the authorizer and is stopped by a later check with a shorter sentence. Ordinary SQL
    // mistakes keep the engine's message and add the list of usable tables.
    const Case cases[] = {
        {"a store table", "select * from x_datasets", kOnlyTables},
        {"a store table's row count", "select count(*) from x_datasets", kOnlyTables},
        {"a store table's existence", "select exists (select 1 from x_documents)", kOnlyTables},
        {"another dataset's table", "select count(*) from secret", kOnlyTables},
        {"the schema", "select * from sqlite_master", kOnlyTables},
        {"the schema, counted", "select count(*) from sqlite_schema", kOnlyTables},
        {"the temporary schema", "select * from temp.sqlite_master", kOnlyTables},
        {"a table outside the chosen, named with its database", "select * from main.secret", kOnlyTables},
        {"a pragma", "PRAGMA table_info(sales)", kOnlyTables},
        {"a pragma function", "select * from pragma_table_info('sales')", kOnlyTables},
        {"a table-valued function", "select * from json_each('[1]')",
         "SQL error: vtable constructor failed: json_each. Tables you can use: " + std::string(kListing)},
        {"attach", "ATTACH DATABASE '/tmp/x.db' AS x", kOnlyTables},
        {"insert", "INSERT INTO sales VALUES ('x', 1)", kOnlyTables},
        {"delete", "DELETE FROM sales", kOnlyTables},
        {"a delete in the tail", "SELECT 1; DELETE FROM sales", kOnlyTables},
        {"load_extension", "select load_extension('/tmp/x.so')", kOnlyTables},
        {"fts3_tokenizer", "select fts3_tokenizer('simple')", kOnlyTables},
        {"a denied name the engine lacks", "select readfile('/etc/passwd')",
         "SQL error: no such function: readfile. Tables you can use: " + std::string(kListing)},
        {"a parameter", "select * from sales where region = ?",
         "SQL error: Wrong number of parameters passed to query. Got 0, needed 1. Tables you can use: " +
             std::string(kListing)},
        {"two statements", "SELECT 1; SELECT 2", "Send one SELECT statement at a time"},
        {"vacuum passes the authorizer", "VACUUM", "Only SELECT queries are allowed"},
        {"a misspelt column", "select regoin from sales",
         "SQL error: no such column: regoin. Tables you can use: " + std::string(kListing)},
        {"blank", "   ", "The query is empty"},
        {"semicolons alone", ";;", "The query is empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.sql), c.error) << c.name;
    // The SQL is empty as well, so this also shows that the check for chosen tables comes before
    // the one for an empty query.
    EXPECT_EQ(app.invoke_error("data_query", R"({"sql":"","datasetIds":[7],"tableIds":[99]})"), std::string(data::query::kNothingChosenText));
    // A negative maxRows fails while the arguments are read, before any SQL is looked at, because
    // the field is unsigned. Zero is accepted and treated as one row in a later test.
    EXPECT_EQ(app.invoke_error("data_query", R"({"sql":"select 1","datasetIds":[1],"maxRows":-1})"),
              "invalid args `maxRows` for command `data_query`: invalid value: integer `-1`, expected u64");
}

TEST_F(QueryTest, ChosenTablesCanBeReadInAnyCase) {
    // Extra semicolons don't count as a second statement. The raw string has the delimiter j
    // because count(*) followed by a quote would end a plain one.
    EXPECT_EQ(rows("select count(*) from sales;;"), R"j({"columns":["count(*)"],"rows":[[3]],"truncated":false})j");
    EXPECT_EQ(rows("select region from sales_2024 order by region"),
              R"({"columns":["region"],"rows":[["north"],["west"]],"truncated":false})");
    EXPECT_EQ(rows("select count(*) from SALES_2024"), R"j({"columns":["count(*)"],"rows":[[2]],"truncated":false})j");
    // The name t is in no list of tables, but a WITH clause defines it inside the statement, so it
    // may be read.
    EXPECT_EQ(rows("with t(n) as (select 1 union all select 2) select count(*) from t"),
              R"j({"columns":["count(*)"],"rows":[[2]],"truncated":false})j");
    // A comment after the semicolon is not taken for another statement.
    EXPECT_EQ(rows("SELECT upper(region) AS r FROM sales LIMIT 1; -- the first"),
              R"({"columns":["r"],"rows":[["NORTH"]],"truncated":false})");
    // A table picked on its own joins the datasets'; one already listed is not repeated.
    EXPECT_EQ(app.invoke_error("data_query", R"({"sql":"select * from x_tables","datasetIds":[1],"tableIds":[13,10]})"),
              "Only SELECT queries on these tables are allowed: sales, Sales_2024, blobs, secret");
    // A table id is enough by itself; its dataset need not be chosen.
    EXPECT_NE(app.invoke("data_query", R"({"sql":"select pin from secret","datasetIds":[],"tableIds":[13]})")
                  .find(R"("rows":[["1234"]])"),
              std::string::npos);
    // A dataset given twice lists its tables twice; the check for repeats seen above concerns
    // tableIds.
    EXPECT_EQ(app.invoke_error("data_query", R"({"sql":"select x","datasetIds":[1,1]})"),
              "SQL error: no such column: x. Tables you can use: sales, Sales_2024, blobs, sales, Sales_2024, blobs");
}

TEST_F(QueryTest, RowsAreCappedAndConverted) {
    // Three rows against a cap of two: the answer is cut and says so.
    EXPECT_EQ(rows("select region from sales order by rowid", R"(,"maxRows":2)"),
              R"({"columns":["region"],"rows":[["north"],["south"]],"truncated":true})");
    // Exactly two rows with the same cap are not truncated, so reaching the cap isn't enough;
    // there has to be a further row.
    EXPECT_EQ(rows("select region from sales_2024 order by rowid", R"(,"maxRows":2)"),
              R"({"columns":["region"],"rows":[["west"],["north"]],"truncated":false})");
    EXPECT_EQ(rows("select region from sales order by rowid", R"(,"maxRows":0)"),
              R"({"columns":["region"],"rows":[["north"]],"truncated":true})");
    // JSON has no infinity, so the overflowed amount becomes null just like a real NULL, and 3.0
    // keeps its decimal point.
    EXPECT_EQ(rows("select amount, null from sales order by rowid"),
              R"({"columns":["amount","null"],"rows":[[10.5,null],[null,null],[3.0,null]],"truncated":false})");
    // A blob is replaced by a fixed word and the invalid byte by U+FFFD, whose three bytes are EF
    // BF BD. They stand in an ordinary literal between two raw ones, because raw strings don't
    // interpret escapes.
    EXPECT_EQ(rows("select b, t from blobs"),
              R"j({"columns":["b","t"],"rows":[["(binary)","a)j" "\xEF\xBF\xBD" R"j(b"]],"truncated":false})j");
    const auto count_rows = [&](std::string_view rest) {
        // Generates 60,000 rows, more than either limit tested below, so the count that comes back
        // is the limit itself.
        auto value = json::parse(query("with recursive n(i) as (select 1 union all select i + 1 from n limit 60000) "
                                       "select i from n",
                                       rest));
        return value ? value->as_object().find("rows")->as_array().size() : 0;
    };
    // Without maxRows the cap is 1,000 rows; a request for 100,000 is lowered to 50,000.
    EXPECT_EQ(count_rows(""), 1000u);
    EXPECT_EQ(count_rows(R"(,"maxRows":100000)"), 50000u);
}

TEST_F(QueryTest, MemoryIsBounded) {
    const std::string too_big = "SQL error: string or blob too big. Tables you can use: " + std::string(kListing);
    // 100,000,000 bytes are well past the 16 MiB bound of 16,777,216, so building the value fails
    // inside SQLite.
    EXPECT_EQ(refusal("select zeroblob(100000000)"), too_big);
    EXPECT_EQ(refusal("select randomblob(100000000)"), too_big);
    // Each of the 20 pieces is 1,000,000 characters and fits by itself; joined they come to more
    // than 20 million, so the bound also holds for values that grow while the query runs.
    EXPECT_EQ(refusal("with recursive n(i) as (select 1 union all select i + 1 from n limit 20) "
                      "select group_concat(printf('%.*c', 1000000, 'x')) from n"),
              too_big);
    // A value just past the bound (16 MiB) comes back empty. SQLite writes such a value a character at a
    // time, so a far larger one would only make the test slow.
    EXPECT_EQ(rows("select printf('%.*c', 20000000, 'x')"),
              R"j({"columns":["printf('%.*c', 20000000, 'x')"],"rows":[[null]],"truncated":false})j");
    // 80 rows of a 1 MiB value: reading stops at the bound, as truncated.
    auto value = json::parse(query("with recursive n(i) as (select 1 union all select i + 1 from n limit 80) "
                                   "select printf('%.*c', 1048576, 'x') from n",
                                   R"(,"maxRows":1000)"));
    ASSERT_TRUE(value);
    const auto& got = value->as_object();
    EXPECT_TRUE(got.find("truncated")->as_bool());
    // The cap of 1,000 rows is far from reached and 80 rows were available, so it is the total
    // size that ended the reading after 63.
    EXPECT_EQ(got.find("rows")->as_array().size(), 63u);
}

TEST_F(QueryTest, ARunawayStatementStopsAtItsDeadline) {
    // Opens a read-only connection of its own so that run_select can be given the ticking clock,
    // which the command offers no way to pass.
    auto opened = data::store::DataStore::open_read_only(app.file());
    ASSERT_TRUE(opened);
    TickingClock clock;
    const std::vector<std::string> tables{"sales"};
    // The recursion has no end, and max() can't give its first row before seeing all of them. Only
    // the deadline can stop this statement; the cap of 10 rows never comes into play.
    const auto outcome = data::query::run_select(
        *opened, "with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c", tables, 10,
        std::chrono::seconds(1), clock);
    ASSERT_FALSE(outcome);
    // The number of seconds in the sentence is the limit passed in the call.
    EXPECT_EQ(outcome.error().message, "The query took longer than 1 s. Group or filter more so less is computed.");
    // The handlers are gone with the call: the same connection reads what the authorizer refused.
    sqlite3_stmt* stmt = nullptr;
    // Preparing is enough for this check: SQLite asks the authorizer while it compiles a
    // statement, so a leftover one would refuse x_datasets here.
    EXPECT_EQ(sqlite3_prepare_v2(opened->handle(), "select count(*) from x_datasets", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_finalize(stmt);
    // The clock has already run well past the first deadline. This call succeeds because its limit
    // is counted from its own start.
    const auto after = data::query::run_select(*opened, "select count(*) from sales", tables, 10,
                                               std::chrono::seconds(1), clock);
    ASSERT_TRUE(after) << after.error().message;
    // The rows arrive as JSON text, so they are compared as a string.
    EXPECT_EQ(after->rows.text, "[[3]]");
}

TEST_F(QueryTest, AReadDuringALongWriteSeesTheLastCommit) {
    // The transaction takes the write lock at once and stays open with an uncommitted fourth row.
    // The query on the app's side must neither wait for it nor see it.
    raw.exec("BEGIN IMMEDIATE; INSERT INTO sales VALUES ('pending', 1)");
    EXPECT_EQ(rows("select count(*) from sales"), R"j({"columns":["count(*)"],"rows":[[3]],"truncated":false})j");
    raw.exec("COMMIT");
    // The count goes from 3 to 4 as soon as the transaction is committed.
    EXPECT_EQ(rows("select count(*) from sales"), R"j({"columns":["count(*)"],"rows":[[4]],"truncated":false})j");
}

TEST(QueryErrors, TheSentenceIsChosenInOrderAndByExactCase) {
    struct Case {
        std::string_view name;
        data::query::QueryError error;
        std::string_view sentence;
    };
    // A refusal is recognised by its wording anywhere in the message and comes first:
    // "interrupted: not authorized" contains both phrases and is reported as a refusal. Matching
    // is by exact case, so "Not Authorized" is handled like any other SQL error and quoted as it
    // stands.
    const Case cases[] = {
        {"denied action", {"not authorized", false}, "Only SELECT queries on these tables are allowed: a, B"},
        {"denied read", {"access to main.x.y is prohibited", false}, "Only SELECT queries on these tables are allowed: a, B"},
        {"interrupted", {"interrupted", false}, "The query took longer than 20 s. Group or filter more so less is computed."},
        {"two statements", {"Multiple statements provided", true}, "Send one SELECT statement at a time"},
        {"other case is not a refusal", {"Not Authorized", false}, "SQL error: Not Authorized. Tables you can use: a, B"},
        {"refusal before interruption", {"interrupted: not authorized", false},
         "Only SELECT queries on these tables are allowed: a, B"},
    };
    // The table list and the 20 seconds are handed in directly, so no store or connection is
    // needed.
    for (const auto& c : cases)
        EXPECT_EQ(data::query::describe_error(c.error, "a, B", 20), c.sentence) << c.name;
}

}  // namespace
}  // namespace velmoran::datastore_test
