// Link detection on tables written straight into a data.sqlite file, with their profiles computed as the
// import computes them: which column pairs link, and which never do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/store/import.h"
#include "support/temp_dir.h"

namespace velmoran::dataimport_test {
namespace {

using data::store::DataStore;
using store::Connection;

// Builds small tables from literal value lists in a temporary store, runs link detection on them
// and compares the links found with expected lines of text. A Table of Columns goes into
// LinkFile::add, which creates and fills the SQL table, registers it in x_tables and x_columns,
// profiles it and returns its id. links() then runs detection for one dataset and reads x_links
// back, while listed() only reads. The tables of a case have to be added before links() is called,
// because detection works on what is registered at that moment.
struct Column {
    std::string name;
    // Stored in x_columns as given, not derived from the values: the "numbers never link" case
    // labels whole numbers as "number".
    std::string kind;
    // The list is split at every comma and each piece is pasted into SQL, so a value can't contain
    // a comma and text brings its own quotes, as in "'x','y'".
    std::string values;  // a SQL list of values, one row each
};

struct Table {
    std::string name;
    std::vector<Column> columns;
};

// Owns one temporary store. Failures throw std::runtime_error because gtest's ASSERT macros need a
// function returning void, which neither the constructor nor add() and links() are.
class LinkFile {
public:
    LinkFile() {
        auto opened = DataStore::open(dir_.path() / "data.sqlite");
        if (!opened) throw std::runtime_error(opened.error().message);
        c_ = std::move(*opened);
        // Two datasets, so that a test can run detection on the first and check that the second is
        // untouched.
        exec(
            "INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'D', 0, 0), (2, 'E', 0, "
            "0)");
    }

    // Each column's values fill rows from the first; a shorter column leaves NULLs.
    std::int64_t add(const Table& table, std::int64_t dataset = 1) {
        std::string definitions;
        std::size_t rows = 0;
        for (const auto& col : table.columns) {
            definitions +=
                (definitions.empty() ? "" : ", ") + col.name;  // no affinity: values stay as written
            // Commas plus one gives a column's row count, so "1,2" needs 2 rows; the longest
            // column decides for the table.
            rows = std::max(
                rows, static_cast<std::size_t>(std::count(col.values.begin(), col.values.end(), ',') + 1));
        }
        // rowno is the handle by which the UPDATEs below find a row, since the columns are filled
        // one after another.
        exec("CREATE TABLE " + table.name + " (rowno INTEGER, " + definitions + ")");
        // Rows start with nothing but their number, which is what leaves NULL in the cells no
        // later UPDATE reaches.
        for (std::size_t r = 0; r < rows; ++r)
            exec("INSERT INTO " + table.name + " (rowno) VALUES (" + std::to_string(r) + ")");
        exec("INSERT INTO x_tables (dataset_id, sql_name, label, source, created_at) VALUES (" +
             std::to_string(dataset) + ", '" + table.name + "', 'l', 's', 0)");
        // Has to be read before the x_columns rows go in, as those inserts would change the last
        // row id.
        const std::int64_t id = c_.last_insert_rowid();
        for (std::size_t j = 0; j < table.columns.size(); ++j) {
            const auto& col = table.columns[j];
            std::size_t r = 0;
            std::string rest = col.values;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                // With "1,2" the first pass takes "1" and leaves "2"; the second finds no comma,
                // and substr up to npos takes the whole remainder.
                const std::string value = rest.substr(0, comma);
                exec("UPDATE " + table.name + " SET " + col.name + " = " + value +
                     " WHERE rowno = " + std::to_string(r++));
                // The npos test ends the loop: npos + 1 wraps to 0, so without it the last value
                // would be taken again forever.
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
            }
            exec("INSERT INTO x_columns (table_id, position, sql_name, label, kind) VALUES (" +
                 std::to_string(id) + ", " + std::to_string(j) + ", '" + col.name + "', 'l', '" + col.kind +
                 "')");
        }
        // The helper column is not one of the table's columns for the profile.
        if (auto profiled = data::store::profile_table(c_, id); !profiled)
            throw std::runtime_error(profiled.error().message);
        return id;
    }

    // The dataset's links after detection.
    std::vector<std::string> links(std::int64_t dataset = 1) {
        if (auto detected = DataStore::detect_links(c_, dataset); !detected)
            throw std::runtime_error(detected.error().message);
        return listed(dataset);
    }
    // Reads the stored links without detecting, so a test can look at a dataset that detection has
    // not run on.
    std::vector<std::string> listed(std::int64_t dataset) {
        std::vector<std::string> out;
        // The dataset filter is on the referring table. ORDER BY 1 sorts by the finished text, so
        // expected lists must be in that order too: "people.addre_id" comes before
        // "people.address_id" because '_' sorts before 's'.
        auto stmt = c_.prepare_once(
            "SELECT t.sql_name || '.' || l.column_name || ' -> ' || r.sql_name || '.' || l.ref_column || "
            "(CASE WHEN l.confirmed THEN ' confirmed' ELSE '' END) FROM x_links l JOIN x_tables t ON t.id = "
            "l.table_id JOIN x_tables r ON r.id = l.ref_table_id WHERE t.dataset_id = " +
            std::to_string(dataset) + " ORDER BY 1");
        while (*stmt->step())
            out.push_back(stmt->text(0));
        return out;
    }

    // Public because a test also writes links by hand; the failing SQL is added to the message, as
    // most statements here are assembled from pieces.
    void exec(const std::string& sql) {
        if (auto done = c_.execute_batch(sql.c_str()); !done)
            throw std::runtime_error(done.error().message + ": " + sql);
    }

private:
    // Declared before the connection, so it is destroyed after it and the database is closed
    // before its folder goes.
    testing::TempDir dir_;
    Connection c_;
};

// Ten distinct values, so one stray value in a ten-value candidate shifts coverage by exactly a
// tenth.
const std::string kTen = "1,2,3,4,5,6,7,8,9,10";

// Nine of ten values found in the key is enough for a link and eight of ten is not. The other
// cases change one condition at a time: the name, the kind, a repeated key value, or a candidate
// holding nothing but NULL.
TEST(ColumnLinks, KeysAndReferencesAreFoundByKindNameUniquenessAndCoverage) {
    struct Case {
        std::string_view name;
        std::vector<Table> tables;
        std::vector<std::string> links;
    };
    const Case cases[] = {
        {"a single table", {{"customers", {{"id", "integer", kTen}}}}, {}},
        {"nine tenths by the stem",
         {{"customers", {{"id", "integer", kTen}}},
          {"orders", {{"customer_id", "integer", "1,2,3,4,5,6,7,8,9,99"}}}},
         {"orders.customer_id -> customers.id"}},
        {"eight tenths",
         {{"customers", {{"id", "integer", kTen}}},
          {"orders", {{"customer_id", "integer", "1,2,3,4,5,6,7,8,98,99"}}}},
         {}},
        {"the full name",
         {{"customers", {{"id", "integer", kTen}}}, {"orders", {{"customers_id", "integer", "1,2"}}}},
         {"orders.customers_id -> customers.id"}},
        {"address has the stem addre",
         {{"address", {{"id", "integer", kTen}}},
          {"people", {{"address_id", "integer", "1"}, {"addre_id", "integer", "2"}}}},
         {"people.addre_id -> address.id", "people.address_id -> address.id"}},
        {"two id columns", {{"a", {{"id", "integer", kTen}}}, {"b", {{"id", "integer", kTen}}}}, {}},
        {"kinds differ",
         {{"customers", {{"id", "integer", kTen}}}, {"orders", {{"customer_id", "text", "'1','2'"}}}},
         {}},
        {"numbers never link",
         {{"customers", {{"id", "number", kTen}}}, {"orders", {{"customer_id", "number", "1,2"}}}},
         {}},
        {"a repeated key",
         {{"customers", {{"id", "integer", "1,1,2"}}}, {"orders", {{"customer_id", "integer", "1,2"}}}},
         {}},
        {"an empty candidate",
         {{"customers", {{"id", "integer", kTen}}}, {"orders", {{"customer_id", "integer", "NULL"}}}},
         {}},
        {"text codes both ways",
         {{"a", {{"code", "text", "'x','y','z'"}}}, {"b", {{"code", "text", "'z','y','x'"}}}},
         {"a.code -> b.code", "b.code -> a.code"}},
        // customers has a key column named like the candidate before its id: only that first one is
        // tried, and it holds none of the values, so nothing links.
        {"only the first fitting column is tried",
         {{"customers", {{"customer_id", "integer", "5,6,7"}, {"id", "integer", kTen}}},
          {"orders", {{"customer_id", "integer", "1,2"}}}},
         {}},
    };
    for (const auto& c : cases) {
        // A new store for each case, since the cases reuse table names such as customers.
        LinkFile file;
        for (const auto& table : c.tables)
            file.add(table);
        // The full lists are compared, so an unexpected extra link fails the case as well.
        EXPECT_EQ(file.links(), c.links) << c.name;
    }
}

TEST(ColumnLinks, DetectionKeepsConfirmedLinksAndOtherDatasets) {
    LinkFile file;
    const auto customers = file.add({"customers", {{"id", "integer", kTen}}});
    const auto orders = file.add({"orders", {{"customer_id", "integer", "1,2"}, {"old", "integer", "1"}}});
    const auto others = file.add({"clients", {{"id", "integer", kTen}}}, 2);
    const auto bills = file.add({"bills", {{"client_id", "integer", "1"}}}, 2);
    // The values follow the table's own column order: referring table, its column, referred table,
    // its column, confirmed.
    file.exec("INSERT INTO x_links VALUES (" + std::to_string(orders) + ", 'customer_id', " +
              std::to_string(customers) + ", 'id', 1), (" + std::to_string(orders) + ", 'old', " +
              std::to_string(customers) + ", 'id', 0), (" + std::to_string(bills) + ", 'client_id', " +
              std::to_string(others) + ", 'id', 0)");
    // The confirmed link survives once, although detection finds the same pair by itself. The
    // unconfirmed one from "old" is dropped, as that name doesn't fit customers.
    EXPECT_EQ(file.links(), std::vector<std::string>{"orders.customer_id -> customers.id confirmed"});
    // Uses listed(), because links(2) would run detection there and could recreate the very link
    // whose survival is checked.
    EXPECT_EQ(file.listed(2), std::vector<std::string>{"bills.client_id -> clients.id"});
}

}  // namespace
}  // namespace velmoran::dataimport_test
