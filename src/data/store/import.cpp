/*
 * Turns the sheets, text and pictures of added files into database rows. import_spreadsheet,
 * add_document and add_picture each open one transaction, find or create the dataset, and add
 * their content inside it, so a failure leaves nothing behind. For each chosen sheet import_tables
 * creates a table, loads its rows, records its columns and has profile_table summarise them.
 * detect_links then compares the stored counts and values to find columns that refer to other
 * tables of the dataset. The order matters: profiles need the loaded rows and recorded columns,
 * and links need the profiles.
 */
#include "data/store/import.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <variant>

#include "base/utf8.h"
#include "base/white_space.h"
#include "data/cells/ascii.h"
#include "data/docs/text.h"

namespace velmoran::data::store {

namespace {

using velmoran::store::Statement;

// A file's tables are added whole or not at all: every failure of the engine inside an adding
// operation ends it with this sentence, and its transaction is rolled back.
#define TRY_SAVE(expr)                                                                   \
    ({                                                                                   \
        auto _save_result = (expr);                                                      \
        if (!_save_result) return tl::make_unexpected(save_error(_save_result.error())); \
        ::velmoran::detail::take_value(std::move(_save_result));                         \
    })

// Stands between file name and sheet name in a table's recorded source when the file has several
// sheets.
constexpr std::string_view kSourceSeparator = " \u203A ";
// Serves twice: as the length of the list of most frequent values, and as the number of different
// values up to which an integer column gets such a list.
constexpr std::size_t kTopEntries = 12;
constexpr std::size_t kTopTextCharacters = 60;
// A column is a link candidate when at least this share of its different values are keys of the
// other table: a few typing slips should not hide a relation that is plainly there.
constexpr double kLinkCoverage = 0.9;

// Runs `f` inside "BEGIN DEFERRED" ... "COMMIT". `f` gives its own sentences; the engine's failures
// to begin or commit become save_error. Any failure rolls everything back.
template <class F>
auto in_transaction(Connection& c, F&& f) -> decltype(f()) {
    // SQLite does not nest BEGIN, so a caller must not already be inside a transaction.
    if (auto begun = c.execute_batch("BEGIN DEFERRED"); !begun)
        return tl::make_unexpected(save_error(begun.error()));
    auto outcome = f();
    if (outcome) {
        auto committed = c.execute_batch("COMMIT");
        if (committed) return outcome;
        // A failed commit replaces the successful outcome, so the code falls through to the
        // rollback and the caller does not see a success that was not stored.
        outcome = tl::make_unexpected(save_error(committed.error()));
    }
    // Some failures (a full disk, an interrupt) have ended the transaction already.
    if (!sqlite3_get_autocommit(c.handle())) (void)c.execute_batch("ROLLBACK");
    return outcome;
}

// Picks the label in order: the user's own unless blank, then the file's name for sheets whose
// name starts with "sheet", then the sheet's name. For stem "sales", "Sheet1" gives "sales" when
// it is the single sheet and "sales Sheet1" otherwise, while "Costs" stays "Costs".
std::string table_label(const SheetChoice* choice, const Sheet& sheet, std::string_view stem, bool single) {
    if (choice && choice->label && !white_space::trim(*choice->label).empty()) return *choice->label;
    if (cells::ascii::lower(sheet.name).starts_with("sheet"))
        return single ? std::string(stem) : fmt::format("{} {}", stem, sheet.name);
    return sheet.name;
}

void bind_value(Statement& stmt, int index, const cells::TypedValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // The null alternative has no value to pass on, so it is bound as an empty optional;
            // the other alternatives go to the bind overload for their type.
            if constexpr (std::is_same_v<V, cells::SqlNull>)
                stmt.bind(index, std::nullopt);
            else
                stmt.bind(index, v);
        },
        value);
}

Result<std::optional<double>> optional_real(const Statement& stmt, int column) {
    // MIN, MAX, AVG and SUM give NULL for a column without values, which has to stay distinct from
    // a real 0.
    if (stmt.is_null(column)) return std::optional<double>();
    return std::optional<double>(stmt.f64(column));
}

json::Value real_or_null(const std::optional<double>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value text_or_null(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

// Goes by the type of the stored value, not the kind of the column. Long text is cut after the
// grouping has been done, so two values that differ only past 60 characters remain two entries
// that look alike.
json::Value top_value(const Statement& stmt) {
    switch (stmt.column_type(0)) {
        case SQLITE_INTEGER:
            return json::Value(stmt.int64(0));
        case SQLITE_FLOAT:
            return json::Value(stmt.f64(0));  // written as null when not finite
        case SQLITE_TEXT:
            return json::Value(utf8::first_characters(stmt.text(0), kTopTextCharacters));
        default:
            return json::Value(nullptr);
    }
}

bool is_numeric(ColumnKind kind) {
    return kind == ColumnKind::Integer || kind == ColumnKind::Number || kind == ColumnKind::Money ||
           kind == ColumnKind::Percent;
}

// MIN, MAX, AVG and the total of a numeric column. SUM refuses a total past 64-bit integers (account
// numbers of 16 digits get there after a few thousand rows), which would lose the whole import; such a
// column's total is taken as a float from TOTAL instead.
Result<json::Object> numeric_profile(Connection& c, const std::string& t, const std::string& col) {
    // Both names go straight into the SQL text, so the caller has to pass them already quoted. The
    // function applied for the total is the one part that varies between the two runs.
    auto run = [&](std::string_view total) -> Result<json::Object> {
        auto stmt = TRY(c.prepare_once(
            fmt::format("SELECT MIN({0}), MAX({0}), AVG({0}), {2}({0}) FROM {1}", col, t, total)));
        if (!TRY(stmt.step())) return fail(std::string(velmoran::store::kNoRowsText));
        json::Object out;
        out.set("min", real_or_null(TRY(optional_real(stmt, 0))));
        out.set("max", real_or_null(TRY(optional_real(stmt, 1))));
        out.set("mean", real_or_null(TRY(optional_real(stmt, 2))));
        out.set("sum", real_or_null(TRY(optional_real(stmt, 3))));
        return out;
    };
    auto summed = run("SUM");
    // The overflow fails the whole statement, minimum and average included, so all four figures
    // are computed again. For example, 1,025 values of 9,000,000,000,000,000 add up to 9.225e18,
    // past the limit of about 9.223e18. Other errors are returned unchanged.
    if (!summed && summed.error().message.find("integer overflow") != std::string::npos) return run("TOTAL");
    return summed;
}

// A column record copied out of x_columns, so that profile_table is done reading those rows before
// it updates them.
struct StoredColumn {
    std::int64_t position = 0;
    std::string name;
    std::string kind;
};

}  // namespace

// Adds the prefix once. Callers pass on errors that already carry it, or that are sentences of
// their own, with plain TRY.
Error save_error(const Error& error) {
    return Error(fmt::format("Couldn't save the data: {}", error.message));
}

Result<bool> table_name_taken(Connection& c, std::string_view name) {
    // sqlite_master lists indexes and views as well as tables, and SQLite keeps them all in one
    // set of names. Both sides are lowered because SQLite ignores case in names.
    auto stmt = TRY(c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE lower(name) = lower(?1)"));
    stmt.bind(1, name);
    if (!TRY(stmt.step())) return false;
    return stmt.int64(0) > 0;
}

// Tries the plain name, then _2, _3 and so on: with sales and sales_2 taken, the result is
// sales_3. Tables created earlier in the same transaction are seen too, so two sheets of one file
// cannot collide.
Result<std::string> unique_table_name(Connection& c, std::string_view candidate) {
    if (!TRY(table_name_taken(c, candidate))) return std::string(candidate);
    for (std::uint64_t n = 2;; ++n) {
        std::string name = fmt::format("{}_{}", candidate, n);
        if (!TRY(table_name_taken(c, name))) return name;
    }
}

// Does for the columns of one table what unique_table_name does for tables, against the names
// given so far. Three columns total, total, total_2 become total, total_2, total_2_2.
std::string unique_column_name(std::string_view candidate, const std::vector<std::string>& used) {
    auto taken = [&](std::string_view name) {
        return std::find(used.begin(), used.end(), name) != used.end();
    };
    if (!taken(candidate)) return std::string(candidate);
    for (std::uint64_t n = 2;; ++n) {
        std::string name = fmt::format("{}_{}", candidate, n);
        if (!taken(name)) return name;
    }
}

std::string name_without_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // Cuts at the last dot, so "report.final.xlsx" gives "report.final". A dot in first place is
    // part of the name: ".notes" stays whole.
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

// Drops folders before the extension, so a dot in a folder name is not taken for one: "v1.2/sales"
// gives "sales".
std::string source_stem(std::string_view source_name) {
    const std::size_t slash = source_name.rfind('/');
    const std::string_view file =
        slash == std::string_view::npos ? source_name : source_name.substr(slash + 1);
    return name_without_extension(file);
}

// ---- profiles ------------------------------------------------------------------------------------

Result<void> profile_table(Connection& c, std::int64_t table_id) {
    std::string table;
    {
        auto stmt = TRY(c.prepare("SELECT sql_name FROM x_tables WHERE id = ?1"));
        stmt.bind(1, table_id);
        if (!TRY(stmt.step())) return fail(std::string(velmoran::store::kNoRowsText));
        table = TRY(stmt.required_text(0));
    }
    std::vector<StoredColumn> columns;
    {
        auto stmt = TRY(c.prepare(
            "SELECT position, sql_name, kind FROM x_columns WHERE table_id = ?1 ORDER BY position"));
        stmt.bind(1, table_id);
        while (TRY(stmt.step()))
            columns.push_back(
                {TRY(stmt.required_int64(0)), TRY(stmt.required_text(1)), TRY(stmt.required_text(2))});
    }
    // Table and column names cannot be bound as parameters, so they are quoted and written into
    // the SQL.
    const std::string t = quote_ident(table);
    for (const StoredColumn& column : columns) {
        // A kind name that is not recognised is profiled as text.
        const ColumnKind kind = cells::kind_from_name(column.kind).value_or(ColumnKind::Text);
        const std::string col = quote_ident(column.name);
        json::Object profile;
        std::int64_t distinct = 0;
        {
            // COUNT of a column skips NULL, so the values 5, 5, NULL, 7 give 3 filled and 2
            // distinct. column_counts reads both figures back for the link search.
            auto stmt =
                TRY(c.prepare_once(fmt::format("SELECT COUNT({0}), COUNT(DISTINCT {0}) FROM {1}", col, t)));
            if (!TRY(stmt.step())) return fail(std::string(velmoran::store::kNoRowsText));
            profile.set("filled", json::Value(stmt.int64(0)));
            distinct = stmt.int64(1);
            profile.set("distinct", json::Value(distinct));
        }
        if (is_numeric(kind)) {
            json::Object numbers = TRY(numeric_profile(c, t, col));
            for (auto& member : numbers)
                profile.set(member.key, std::move(member.value));
        } else if (kind == ColumnKind::Date || kind == ColumnKind::Datetime) {
            auto stmt = TRY(c.prepare_once(fmt::format("SELECT MIN({0}), MAX({0}) FROM {1}", col, t)));
            if (!TRY(stmt.step())) return fail(std::string(velmoran::store::kNoRowsText));
            profile.set("min", text_or_null(stmt.optional_text(0)));
            profile.set("max", text_or_null(stmt.optional_text(1)));
        }
        // Frequent values are collected where they can repeat meaningfully. An integer column
        // qualifies with up to 12 different values, such as a rating from 1 to 5, but not with 13;
        // money, percentages, other numbers and dates get none.
        const bool wants_top =
            kind == ColumnKind::Bool || kind == ColumnKind::Text ||
            (kind == ColumnKind::Integer && distinct <= static_cast<std::int64_t>(kTopEntries));
        if (wants_top) {
            // Empty cells are left out of the list. Values with equal counts come in no fixed
            // order, so which of them makes the last place is not defined.
            auto stmt =
                TRY(c.prepare_once(fmt::format("SELECT {0}, COUNT(*) AS n FROM {1} WHERE {0} IS NOT NULL "
                                               "GROUP BY {0} ORDER BY n DESC LIMIT {2}",
                                               col, t, kTopEntries)));
            json::Array top;
            // Each entry is a pair of value and count, such as ["north", 42].
            while (TRY(stmt.step()))
                top.push_back(json::Value(json::Array{top_value(stmt), json::Value(stmt.int64(1))}));
            profile.set("top", json::Value(std::move(top)));
        }
        auto update =
            TRY(c.prepare("UPDATE x_columns SET profile = ?3 WHERE table_id = ?1 AND position = ?2"));
        update.bind(1, table_id)
            .bind(2, column.position)
            .bind(3, json::to_text(json::Value(std::move(profile))));
        TRY(update.run());
    }
    return {};
}

// ---- tables --------------------------------------------------------------------------------------

Result<ImportedTables> DataStore::import_tables(Connection& c, std::int64_t dataset_id,
                                                std::string_view source_name,
                                                const std::vector<Sheet>& sheets,
                                                const std::vector<SheetChoice>& choices,
                                                const ImportOptions& options) {
    // Row and table counts run on across all sheets of the call, so the row limit applies to the
    // file as a whole.
    ImportedTables done;
    const std::string stem = source_stem(source_name);
    // Counts the sheets in the file, not the chosen ones: choosing one sheet out of two still puts
    // the sheet's name in the source.
    const bool single = sheets.size() == 1;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const SheetChoice* choice = nullptr;
        for (const SheetChoice& candidate : choices) {
            if (candidate.index == i) {
                choice = &candidate;
                break;
            }
        }
        // With no choices at all every sheet is taken; as soon as there are some, a sheet without
        // one is left out, as is a sheet whose choice excludes it.
        if ((!choice && !choices.empty()) || (choice && !choice->include)) continue;
        const Sheet& sheet = sheets[i];
        const SheetLayout layout = sheet_layout(sheet, choice ? choice->header_row : std::nullopt);
        // A sheet without columns or data rows makes no table and is not counted, which lets the
        // callers notice that nothing was imported.
        if (layout.labels.empty() || layout.rows.empty()) continue;
        std::vector<KindGuess> guesses =
            guess_column_kinds(sheet, layout, choice ? choice->day_first : std::nullopt);
        if (choice && choice->kinds) {
            const auto& names = *choice->kinds;
            // Replaces the kind and keeps the rest of the guess. The list may be shorter than the
            // columns, and an unknown kind name leaves the guess alone: ["text"] on a sheet of
            // three columns changes the first at most.
            for (std::size_t j = 0; j < guesses.size() && j < names.size(); ++j)
                if (auto kind = cells::kind_from_name(names[j])) guesses[j].kind = *kind;
        }

        const std::string label = table_label(choice, sheet, stem, single);
        std::string identifier = cells::sql_identifier(label);
        // Done before the uniqueness check, so a second table of this sort becomes data_2.
        if (identifier == "field") identifier = "data";
        const std::string table = TRY_SAVE(unique_table_name(c, identifier));

        std::vector<std::string> names;
        names.reserve(layout.labels.size());
        // The list being built is also the list checked against, so a name is compared with the
        // columns to its left. From here on names, labels, guesses and unreadable counts share the
        // same index.
        for (const std::string& column_label : layout.labels)
            names.push_back(unique_column_name(cells::sql_identifier(column_label), names));

        std::string definitions;
        // The column types follow the guesses, so any override of a kind has to be applied before
        // this point.
        for (std::size_t j = 0; j < names.size(); ++j)
            definitions +=
                fmt::format("{}{} {}", j ? ", " : "", quote_ident(names[j]), sql_type(guesses[j].kind));
        // SQLite creates tables inside the transaction, so a later failure removes this table as
        // well.
        TRY_SAVE(
            c.execute_batch(fmt::format("CREATE TABLE {} ({})", quote_ident(table), definitions).c_str()));

        const std::string source = single ? std::string(source_name)
                                          : fmt::format("{}{}{}", source_name, kSourceSeparator, sheet.name);
        std::int64_t table_id = 0;
        {
            // The record is written first with a row count of 0, because the column records need
            // its id. The count is filled in after the rows are loaded.
            auto stmt = TRY_SAVE(c.prepare(
                "INSERT INTO x_tables (dataset_id, sql_name, label, source, row_count, skipped, created_at) "
                "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)"));
            stmt.bind(1, dataset_id).bind(2, table).bind(3, label).bind(4, source);
            stmt.bind(5, static_cast<std::int64_t>(layout.skipped)).bind(6, options.now);
            TRY_SAVE(stmt.run());
            // Read before the data rows go in, because each of those inserts would replace the
            // value.
            table_id = c.last_insert_rowid();
        }

        // Counts, for each column, the cells that could not be converted to its kind.
        std::vector<std::uint64_t> unreadable(names.size(), 0);
        {
            // Three columns give "?, ?, ?". The INSERT names no columns, so the values must come
            // in the order in which the table was created.
            std::string placeholders;
            for (std::size_t j = 0; j < names.size(); ++j)
                placeholders += j ? ", ?" : "?";
            auto insert = TRY_SAVE(
                c.prepare_once(fmt::format("INSERT INTO {} VALUES ({})", quote_ident(table), placeholders)));
            const cells::CellValue empty{};
            for (std::size_t index : layout.rows) {
                // Checked before the insert, so exactly row_limit rows are accepted and the next
                // one fails. Earlier sheets count too, and their tables are rolled back with this
                // one.
                if (done.rows >= options.row_limit)
                    return fail("This data has more than {} rows; split it into smaller files",
                                options.row_limit);
                const auto row = sheet.rows[index];
                for (std::size_t j = 0; j < names.size(); ++j) {
                    // A row may be shorter than the header; its missing cells are treated as empty
                    // ones.
                    const cells::CellValue& cell = j < row.size() ? row[j] : empty;
                    const auto value = cells::sheet_rows(sheet, cell, guesses[j]);
                    const int parameter = static_cast<int>(j + 1);
                    // A result that holds a null is a readable value and is not counted. No result
                    // at all means the cell did not fit the column's kind: it is stored as NULL
                    // and counted, so the loss stays visible.
                    if (value) {
                        bind_value(insert, parameter, *value);
                    } else {
                        ++unreadable[j];
                        insert.bind(parameter, std::nullopt);
                    }
                }
                TRY_SAVE(insert.run());
                // Makes the statement ready for the next row. Every parameter is bound anew for
                // each row, so no value carries over.
                insert.reset();
                ++done.rows;
                // Called while the transaction is still open, so these figures are provisional;
                // the callers report the final number after the commit.
                if (done.rows % kProgressRows == 0 && options.progress) options.progress(done.rows);
            }
        }
        {
            auto stmt = TRY_SAVE(c.prepare("UPDATE x_tables SET row_count = ?2 WHERE id = ?1"));
            // Reached after all rows of the layout went in, so the layout's size is the number
            // stored.
            stmt.bind(1, table_id).bind(2, static_cast<std::int64_t>(layout.rows.size()));
            TRY_SAVE(stmt.run());
        }
        // Records how each column's SQL name maps to its original label. The position counts from
        // 0 and is the key under which profile_table stores the profile.
        for (std::size_t j = 0; j < names.size(); ++j) {
            auto stmt =
                TRY_SAVE(c.prepare("INSERT INTO x_columns (table_id, position, sql_name, label, kind, "
                                   "unreadable) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            stmt.bind(1, table_id)
                .bind(2, static_cast<std::int64_t>(j))
                .bind(3, names[j])
                .bind(4, layout.labels[j]);
            stmt.bind(5, cells::kind_name(guesses[j].kind)).bind(6, static_cast<std::int64_t>(unreadable[j]));
            TRY_SAVE(stmt.run());
        }
        for (std::size_t j = 0; j < names.size(); ++j) {
            // Date columns get an index, built once after loading and not maintained row by row.
            // Its name joins table and column, as in sales__day, because index names must be
            // unique across the database.
            if (guesses[j].kind != ColumnKind::Date && guesses[j].kind != ColumnKind::Datetime) continue;
            TRY_SAVE(c.execute_batch(fmt::format("CREATE INDEX {} ON {} ({})",
                                                 quote_ident(table + "__" + names[j]), quote_ident(table),
                                                 quote_ident(names[j]))
                                         .c_str()));
        }
        // Has to follow both the data rows and the x_columns records, since it reads the first and
        // updates the second.
        TRY_SAVE(profile_table(c, table_id));
        ++done.tables;
    }
    return done;
}

// ---- links ---------------------------------------------------------------------------------------

Result<std::vector<ColumnCounts>> DataStore::column_counts(Connection& c, std::int64_t table_id) {
    // In position order: the key search takes the first fitting column.
    auto stmt = TRY(c.prepare(
        "SELECT sql_name, kind, json_extract(profile, '$.filled'), "
        "json_extract(profile, '$.distinct') FROM x_columns WHERE table_id = ?1 ORDER BY position"));
    stmt.bind(1, table_id);
    std::vector<ColumnCounts> columns;
    // A column without a profile counts as 0 filled, which keeps it from being either a link or a
    // key in detect_links.
    while (TRY(stmt.step()))
        columns.push_back({stmt.text(0), stmt.text(1), stmt.optional_int64(2).value_or(0),
                           stmt.optional_int64(3).value_or(0)});
    return columns;
}

// Proposes links afresh for the whole dataset. Proposals that were not confirmed are dropped
// first; confirmed ones stay. A column is linked to a key in another table when their kinds and
// names fit, the key's values are all different, and enough of the column's values occur among
// them.
Result<void> DataStore::detect_links(Connection& c, std::int64_t dataset_id) {
    {
        auto stmt =
            TRY(c.prepare("DELETE FROM x_links WHERE confirmed = 0 AND table_id IN "
                          "(SELECT id FROM x_tables WHERE dataset_id = ?1)"));
        stmt.bind(1, dataset_id);
        TRY(stmt.run());
    }
    struct Table {
        std::int64_t id;
        std::string name;
    };
    std::vector<Table> tables;
    {
        auto stmt = TRY(c.prepare("SELECT id, sql_name FROM x_tables WHERE dataset_id = ?1 ORDER BY id"));
        stmt.bind(1, dataset_id);
        while (TRY(stmt.step()))
            tables.push_back({stmt.int64(0), stmt.text(1)});
    }
    for (const Table& t : tables) {
        // Looks at each pair in both directions, since a link has one: the table that refers and
        // the table that holds the key.
        for (const Table& r : tables) {
            if (r.id == t.id) continue;
            const auto keys = TRY(column_counts(c, r.id));
            // Takes off every final s to approximate the singular, so customer_id fits the id of
            // customers. The cut is crude, "address" becomes "addres", which is why the full table
            // name is also tried below.
            std::string stem = r.name;
            while (!stem.empty() && stem.back() == 's')
                stem.pop_back();
            const auto candidates = TRY(column_counts(c, t.id));
            for (const ColumnCounts& col : candidates) {
                // Only text and whole numbers are considered as references; a column with no
                // values has nothing to compare.
                if ((col.kind != "text" && col.kind != "integer") || col.filled == 0) continue;
                const ColumnCounts* key = nullptr;
                for (const ColumnCounts& k : keys) {
                    const bool names_fit =
                        k.name == col.name ||
                        (k.name == "id" && (col.name == stem + "_id" || col.name == r.name + "_id"));
                    // Equal counts of distinct and filled values mean that no value repeats, so
                    // each reference finds one row at most. Empty cells in the key column do not
                    // rule it out.
                    if (k.kind == col.kind && k.filled > 0 && k.distinct == k.filled && names_fit) {
                        key = &k;
                        break;
                    }
                }
                // Two tables that each number their own rows with id would overlap by chance
                // without being related.
                if (!key || (col.name == "id" && key->name == "id")) continue;
                // Each different value counts once, however often it occurs. Of 20 values, 18
                // found in the key give 0.9 and are accepted, while 17 give 0.85 and are not. The
                // key's values do not repeat, so the join cannot count one twice.
                auto coverage = TRY(c.prepare_once(
                    fmt::format("SELECT AVG(CASE WHEN p.{0} IS NULL THEN 0.0 ELSE 1.0 END) FROM (SELECT "
                                "DISTINCT {1} AS v "
                                "FROM {2} WHERE {1} IS NOT NULL) d LEFT JOIN {3} p ON p.{0} = d.v",
                                quote_ident(key->name), quote_ident(col.name), quote_ident(t.name),
                                quote_ident(r.name))));
                const double share = TRY(coverage.step()) && !coverage.is_null(0) ? coverage.f64(0) : 0.0;
                if (share < kLinkCoverage) continue;
                // A row that would clash with a link already kept, under a unique constraint, is
                // skipped and not treated as an error.
                auto insert =
                    TRY(c.prepare("INSERT OR IGNORE INTO x_links (table_id, column_name, ref_table_id, "
                                  "ref_column) VALUES (?1, ?2, ?3, ?4)"));
                insert.bind(1, t.id).bind(2, col.name).bind(3, r.id).bind(4, key->name);
                TRY(insert.run());
            }
        }
    }
    return {};
}

// ---- adding files --------------------------------------------------------------------------------

Result<std::int64_t> DataStore::dataset_for_import(Connection& c, std::optional<std::int64_t> into,
                                                   std::string_view name, std::int64_t now) {
    // Adding to an existing dataset raises its version and ignores the given name, which serves
    // for a new dataset alone.
    if (into) {
        auto stmt =
            TRY(c.prepare("UPDATE x_datasets SET version = version + 1, updated_at = ?2 WHERE id = ?1"));
        stmt.bind(1, *into).bind(2, now);
        TRY(stmt.run());
        return *into;
    }
    auto stmt = TRY(c.prepare("INSERT INTO x_datasets (name, created_at, updated_at) VALUES (?1, ?2, ?2)"));
    stmt.bind(1, name).bind(2, now);
    TRY(stmt.run());
    return c.last_insert_rowid();
}

// Stores the passages in the order given. The index from 0 becomes the position by which
// read_passages sorts, and the same context goes with every passage of the document.
Result<void> DataStore::insert_passages(Connection& c, std::int64_t document_id, std::string_view context,
                                        const std::vector<docs::Passage>& passages) {
    auto stmt = TRY(c.prepare(
        "INSERT INTO x_passages (document_id, page, position, text, context) VALUES (?1, ?2, ?3, ?4, ?5)"));
    for (std::size_t i = 0; i < passages.size(); ++i) {
        const auto& passage = passages[i];
        stmt.reset();
        stmt.bind(1, document_id);
        // Text without page numbers is stored with NULL, which page_number turns back into an
        // empty optional.
        if (passage.page)
            stmt.bind(2, static_cast<std::int64_t>(*passage.page));
        else
            stmt.bind(2, std::nullopt);
        stmt.bind(3, static_cast<std::int64_t>(i)).bind(4, passage.text).bind(5, context);
        TRY(stmt.run());
    }
    return {};
}

Result<std::int64_t> DataStore::import_spreadsheet(Connection& c, std::optional<std::int64_t> into,
                                                   std::string_view name, std::string_view file_name,
                                                   const std::vector<Sheet>& sheets,
                                                   const std::vector<SheetChoice>& choices,
                                                   const ImportOptions& options) {
    // Kept outside the transaction's function, because the row total is needed after the commit
    // and the result carries the id alone.
    std::uint64_t rows = 0;
    auto id = in_transaction(c, [&]() -> Result<std::int64_t> {
        const std::int64_t dataset = TRY_SAVE(dataset_for_import(c, into, name, options.now));
        // Plain TRY, as import_tables has already worded its errors; TRY_SAVE would add the prefix
        // a second time.
        const ImportedTables done = TRY(import_tables(c, dataset, file_name, sheets, choices, options));
        // Failing here also undoes the dataset just created, or the version just raised.
        if (done.tables == 0) return fail("Nothing to import: the chosen sheets have no rows");
        TRY_SAVE(detect_links(c, dataset));
        rows = done.rows;
        return dataset;
    });
    if (id && options.progress) options.progress(rows);
    return id;
}

// Adds a file's text and its chosen tables to one dataset. Either may be missing: a file with
// tables alone gets no document record and leaves document_id empty.
Result<AddedFile> DataStore::add_document(Connection& c, std::optional<std::int64_t> into,
                                          std::string_view name, std::string_view file_name,
                                          const docs::ExtractedDocument& document,
                                          const std::vector<SheetChoice>& choices,
                                          const ImportOptions& options) {
    std::uint64_t rows = 0;
    auto added = in_transaction(c, [&]() -> Result<AddedFile> {
        AddedFile out;
        out.dataset_id = TRY_SAVE(dataset_for_import(c, into, name, options.now));
        std::optional<std::int64_t> pages;
        std::int64_t chars = 0;
        for (const auto& page : document.pages) {
            // Keeps the highest page number seen, not the number of pages: pages 1, 2 and 5 give
            // 5. Without numbered pages the value stays empty.
            if (page.number) pages = std::max<std::int64_t>(pages.value_or(0), *page.number);
            // Counts the text of the pages themselves, before it is split into passages.
            chars += static_cast<std::int64_t>(docs::char_count(page.text));
        }
        const std::vector<docs::Passage> passages = docs::split_passages(document.pages);
        if (!passages.empty()) {
            auto stmt =
                TRY_SAVE(c.prepare("INSERT INTO x_documents (dataset_id, name, kind, pages, unit, chars, "
                                   "described, created_at) VALUES (?1, ?2, 'document', ?3, ?4, ?5, 1, ?6)"));
            stmt.bind(1, out.dataset_id).bind(2, file_name).bind(3, pages).bind(4, document.unit);
            stmt.bind(5, chars).bind(6, options.now);
            TRY_SAVE(stmt.run());
            out.document_id = c.last_insert_rowid();
            TRY_SAVE(insert_passages(c, *out.document_id, name_without_extension(file_name), passages));
        }
        const ImportedTables done =
            TRY(import_tables(c, out.dataset_id, file_name, document.tables, choices, options));
        if (done.tables > 0) TRY_SAVE(detect_links(c, out.dataset_id));
        // Checked last, once both halves are known, and the failure rolls back the dataset change
        // made at the start.
        if (passages.empty() && done.tables == 0)
            return fail("Nothing to add: no text, and no tables were chosen");
        rows = done.rows;
        return out;
    });
    if (added && options.progress) options.progress(rows);
    return added;
}

// Records a picture that has no text yet: 0 characters, not described and no passages, until
// describe_document supplies them. The stored name is what picture_file and delete_document later
// return.
Result<AddedFile> DataStore::add_picture(Connection& c, std::optional<std::int64_t> into,
                                         std::string_view name, std::string_view file_name,
                                         std::string_view stored_name, std::int64_t now) {
    return in_transaction(c, [&]() -> Result<AddedFile> {
        AddedFile out;
        out.dataset_id = TRY_SAVE(dataset_for_import(c, into, name, now));
        auto stmt =
            TRY_SAVE(c.prepare("INSERT INTO x_documents (dataset_id, name, kind, file, chars, described, "
                               "created_at) VALUES (?1, ?2, 'image', ?3, 0, 0, ?4)"));
        stmt.bind(1, out.dataset_id).bind(2, file_name).bind(3, stored_name).bind(4, now);
        TRY_SAVE(stmt.run());
        out.document_id = c.last_insert_rowid();
        return out;
    });
}

}  // namespace velmoran::data::store
