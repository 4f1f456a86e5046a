// The data store through the command handler, beside the sqlite3 shell running the same statements on
// the same data:
//   list   data_list over 100 datasets x 10 tables x 30 columns with profiles, 1,000 documents with
//          their passages, 500 notes and 300 models: every statement the listing runs, in its order
//   note   data_note_add: the insert and the read-back
//   model  data_model_save with a 1 MB spec: the version read, delete, insert and read-back in one
//          transaction
// Our side starts the command on the headless app and waits for its reply. The shell's side runs with
// PRAGMA foreign_keys=ON, .mode json and its output sent to /dev/null; the body is repeated N times in
// one run and an empty run's time is subtracted. Both lie on tmpfs (/dev/shm).
//
//   bench_datastore
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/store/store.h"
#include "headless_core.h"
#include "sqlite_shell.h"
#include "stats.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::kShellHead;
using bench::ms_since;
using bench::run_shell;
using bench::write_file;

// Each per-dataset count below multiplies by this one, so the seed holds 1,000 tables, 30,000
// columns, 1,000 documents, 3,000 passages, 500 notes and 300 models. The counts are also used by
// the floor's SQL to work out table ids, so both scripts follow a change made here.
constexpr int kDatasets = 100;
constexpr int kTablesPerDataset = 10;
constexpr int kColumnsPerTable = 30;
constexpr int kDocumentsPerDataset = 10;
constexpr int kPassagesPerDocument = 3;
constexpr int kNotesPerDataset = 5;
constexpr int kModelsPerDataset = 3;
// Runs are calls per round. They are also the number of times the shell's body is repeated in one
// script, so both sides do the same amount of work before the per-call figure is taken.
constexpr int kListRuns = 10;
constexpr int kNoteRuns = 500;
constexpr int kModelRuns = 20;
constexpr std::size_t kModelSpecBytes = 1 << 20;
constexpr int kRounds = 3;

// Milliseconds per call over one round's samples.
struct Stats {
    double mean = 0, p50 = 0, p95 = 0;
};

// Needs at least one sample, because the mean divides by the count; the run constants above keep
// it so.
Stats stats(const std::vector<double>& ms) {
    double sum = 0;
    for (double v : ms)
        sum += v;
    return {sum / static_cast<double>(ms.size()), bench::percentile(ms, 0.50), bench::percentile(ms, 0.95)};
}

// A task command started as the page starts it, waited for here.
std::string seed_sql() {
    // One transaction around the whole seed spares a commit for each of its roughly 36,800 rows.
    std::string sql = "BEGIN;\n";
    // These ids run on across datasets instead of restarting, so a table's id follows from its
    // dataset: dataset 3 owns tables 21 to 30. list_sql relies on that arithmetic.
    int table = 0, document = 0;
    for (int d = 1; d <= kDatasets; ++d) {
        // The id doubles as updated_at, which gives every dataset a distinct place in the listing:
        // newest first means 100 down to 1.
        sql += fmt::format(
            "INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES ({0}, 'Dataset {0}', "
            "{0}, {0});\n",
            d);
        for (int t = 0; t < kTablesPerDataset; ++t) {
            ++table;
            sql += fmt::format(
                "INSERT INTO x_tables (id, dataset_id, sql_name, label, source, row_count, created_at) "
                "VALUES ({0}, {1}, 't_{0}', 'Table {0}', 'file{1}.xlsx › Sheet{0}', 1000, 1);\n",
                table, d);
            // The doubled braces are fmt escapes for the profile's JSON braces. The distinct count
            // varies with the column, from 100 to 129.
            for (int c = 0; c < kColumnsPerTable; ++c)
                sql += fmt::format(
                    "INSERT INTO x_columns VALUES ({0}, {1}, 'col_{1}', 'Column {1}', 'number', NULL, 0, "
                    "'{{\"distinct\":{2},\"filled\":1000,\"max\":99.5,\"mean\":42.25,\"min\":0.5,\"sum\":"
                    "42250,"
                    "\"top\":[[\"a\",3],[\"b\",2]]}}');\n",
                    table, c, 100 + c);
            // Tables form a chain inside their dataset: each links to the one before it, which is
            // already inserted. The first has no predecessor there, so ten tables give nine links
            // and none crosses into another dataset.
            if (t > 0)
                sql += fmt::format("INSERT INTO x_links VALUES ({0}, 'col_1', {1}, 'col_0', 0);\n", table,
                                   table - 1);
        }
        for (int i = 0; i < kDocumentsPerDataset; ++i) {
            ++document;
            sql += fmt::format(
                "INSERT INTO x_documents (id, dataset_id, name, kind, pages, unit, chars, described, "
                "created_at) VALUES ({0}, {1}, 'report {0}.pdf', 'document', 12, 'pages', 3600, 1, 1);\n",
                document, d);
            // Three passages of 1,200 characters add up to the 3,600 chars stored on the document;
            // passage 0 is all 'a', passage 1 all 'b', passage 2 all 'c'.
            for (int p = 0; p < kPassagesPerDocument; ++p)
                sql += fmt::format(
                    "INSERT INTO x_passages (document_id, page, position, text) VALUES ({0}, {1}, {1}, "
                    "'{2}');\n",
                    document, p, std::string(1200, static_cast<char>('a' + p)));
        }
        for (int n = 0; n < kNotesPerDataset; ++n)
            sql += fmt::format(
                "INSERT INTO x_notes (dataset_id, text, origin, created_at, updated_at) VALUES ({}, "
                "'Revenue is in thousands of euros, note {}', 'user', 1, 1);\n",
                d, n);
        // created_at is the model's index, so the listing's created_at DESC returns model 2, then
        // 1, then 0.
        for (int m = 0; m < kModelsPerDataset; ++m)
            sql += fmt::format(
                "INSERT INTO x_models (dataset_id, name, kind, target, spec, metrics, data_version, "
                "created_at) VALUES ({0}, 'model {1}', 'linear', 'col_0', "
                "'{{\"features\":[\"col_1\",\"col_2\"],\"weights\":[0.5,1.25]}}', '{{\"r2\":0.81}}', 1, "
                "{1});\n",
                d, m);
    }
    return sql + "COMMIT;\n";
}

// The statements data_list runs, in its order, with the ids written in.
std::string list_sql() {
    // The script comes to 2,501 statements: this one, then 25 for each dataset (its row, its
    // tables, two for each of ten tables, its notes, documents and models).
    std::string sql = "SELECT id FROM x_datasets ORDER BY updated_at DESC, id DESC;\n";
    // Counts down because the seed makes updated_at equal to the id, so this is the order the
    // first statement returns.
    for (int d = kDatasets; d >= 1; --d) {
        sql += fmt::format(
            "SELECT id, name, local_only, version, created_at, updated_at FROM x_datasets WHERE id = "
            "{};\n",
            d);
        sql += fmt::format(
            "SELECT id, sql_name, label, source, row_count, skipped FROM x_tables WHERE dataset_id = "
            "{} ORDER BY id;\n",
            d);
        // Recomputes the ids the seed handed out: for d = 2 the range is 11 to 20. The seed's
        // running table counter and this formula have to change together.
        for (int t = (d - 1) * kTablesPerDataset + 1; t <= d * kTablesPerDataset; ++t) {
            sql += fmt::format(
                "SELECT position, sql_name, label, kind, description, unreadable, profile FROM "
                "x_columns WHERE table_id = {} ORDER BY position;\n",
                t);
            sql += fmt::format(
                "SELECT l.column_name, t.sql_name, l.ref_column FROM x_links l JOIN x_tables t ON "
                "t.id = l.ref_table_id WHERE l.table_id = {} ORDER BY l.column_name;\n",
                t);
        }
        sql += fmt::format(
            "SELECT id, dataset_id, text, origin, created_at, updated_at FROM x_notes WHERE "
            "dataset_id = {} ORDER BY id;\n",
            d);
        // Two subqueries run per document: one counts its passages, the other takes the first 240
        // characters of the lowest position. COALESCE turns the NULL of a document without
        // passages into an empty string. A seeded document yields 3 and 240 times 'a'.
        sql += fmt::format(
            "SELECT d.id, d.name, d.kind, d.pages, d.unit, d.chars, (SELECT COUNT(*) FROM x_passages "
            "p WHERE p.document_id = d.id), d.described, COALESCE((SELECT substr(p.text, 1, 240) FROM "
            "x_passages p WHERE p.document_id = d.id ORDER BY p.position LIMIT 1), ''), "
            "d.created_at, d.pinned FROM x_documents d WHERE d.dataset_id = {} ORDER BY d.id;\n",
            d);
        sql += fmt::format(
            "SELECT id, dataset_id, name, kind, target, spec, metrics, data_version, created_at FROM "
            "x_models WHERE dataset_id = {} ORDER BY created_at DESC, id DESC;\n",
            d);
    }
    return sql;
}

using bench::Row;

}  // namespace

int main() {
    try {
        const fs::path tmpfs = bench::seeded_data_folder("velmoran-bench-datastore", seed_sql());
        const fs::path db = tmpfs / "data.sqlite";
        bench::HeadlessCore core(tmpfs);
        std::vector<Row> rows;

        // Rounds of our calls and the shell's full and empty runs, interleaved so that both meet the same
        // load of a shared machine; each side keeps its best round.
        auto compare = [&](std::string_view name, const std::function<std::string(int)>& payload, int runs,
                           const std::function<std::string(int)>& body) {
            std::string full(kShellHead);
            for (int i = 0; i < runs; ++i)
                full += body(i);
            write_file(tmpfs / "full.sql", full);
            write_file(tmpfs / "empty.sql", std::string(kShellHead));
            // The huge mean makes the first round win whatever it measures; later rounds replace
            // it only with a lower mean.
            Stats best{1e300, 0, 0};
            double best_full = 1e300, best_empty = 1e300;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<double> samples;
                for (int i = 0; i < runs; ++i) {
                    // The payload is built before the clock starts, so assembling a 1 MB spec is
                    // not charged to the call.
                    std::string p = payload(i);
                    const auto start = Steady::now();
                    core.call_awaited(name, std::move(p));
                    samples.push_back(ms_since(start));
                }
                const Stats s = stats(samples);
                // The whole record is taken from the round with the lowest mean, so the p95
                // printed belongs to that round and is not the lowest p95 seen.
                if (s.mean < best.mean) best = s;
                best_full = std::min(best_full, run_shell(db, tmpfs / "full.sql"));
                best_empty = std::min(best_empty, run_shell(db, tmpfs / "empty.sql"));
            }
            // The difference removes the shell's start and setup, then is spread over the calls:
            // 130 ms full and 30 ms empty over 20 runs give 5 ms each. Noise can make the empty
            // run the slower one, so the result is held at zero or above.
            return std::pair(best, std::max(0.0, best_full - best_empty) / runs);
        };

        {
            // The listing is measured first, while the tables hold just the seed; the later cases
            // add notes and a large model to the same store.
            const std::string body = list_sql();
            const auto [ours, shell] = compare(
                "data_list", [](int) { return std::string("{}"); }, kListRuns, [&](int) { return body; });
            rows.push_back({"data_list, 100 datasets", ours.mean, shell, fmt::format("p95 {:.3f}", ours.p95),
                            "<=1.3x, p95 < 100 ms"});
        }
        {
            const auto [ours, shell] = compare(
                "data_note_add",
                [](int) {
                    return std::string(
                        R"({"datasetId":1,"text":"A short remark on the data","origin":"user"})");
                },
                kNoteRuns,
                [](int) {
                    // The NULL id lets SQLite assign one, and last_insert_rowid() finds it again
                    // because both statements run on the shell's single connection. Notes are not
                    // removed between rounds, so dataset 1 keeps growing on this case.
                    return std::string(
                        "INSERT INTO x_notes (id, dataset_id, text, origin, created_at, updated_at) VALUES "
                        "(NULL, 1, "
                        "'A short remark on the data', 'user', 1, 1);\n"
                        "SELECT id, dataset_id, text, origin, created_at, updated_at FROM x_notes WHERE id = "
                        "last_insert_rowid();\n");
                });
            rows.push_back(
                {"data_note_add", ours.mean, shell, fmt::format("p95 {:.3f}", ours.p95), "reported"});
        }
        {
            // The two quotes count towards the size, so the spec is a valid JSON string of exactly
            // 1,048,576 bytes. It contains no single quote, which lets the shell's script splice
            // it into an SQL literal unescaped.
            const std::string spec = "\"" + std::string(kModelSpecBytes - 2, 's') + "\"";
            const auto [ours, shell] = compare(
                "data_model_save",
                [&](int) {
                    return R"({"datasetId":2,"name":"big","kind":"k","target":"t","spec":)" + spec +
                           R"(,"metrics":{"r2":1}})";
                },
                kModelRuns,
                [&](int) {
                    // The DELETE by name keeps one 'big' model in dataset 2 however often the body
                    // repeats, so each run replaces a 1 MB row instead of piling up new ones.
                    return "BEGIN DEFERRED;\nSELECT version FROM x_datasets WHERE id = 2;\n"
                           "DELETE FROM x_models WHERE dataset_id = 2 AND name = 'big';\n"
                           "INSERT INTO x_models (dataset_id, name, kind, target, spec, metrics, "
                           "data_version, "
                           "created_at) VALUES (2, 'big', 'k', 't', '" +
                           spec +
                           "', '{\"r2\":1}', 1, 1);\n"
                           "SELECT id, dataset_id, name, kind, target, spec, metrics, data_version, "
                           "created_at FROM "
                           "x_models WHERE id = last_insert_rowid();\nCOMMIT;\n";
                });
            rows.push_back({"data_model_save, 1 MB spec", ours.mean, shell,
                            fmt::format("p95 {:.3f}", ours.p95), "reported"});
        }
        bench::print(rows);

        // With an error code, remove_all reports a failed cleanup without throwing, so results
        // already printed do not end in exit code 1.
        std::error_code ec;
        fs::remove_all(tmpfs, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_datastore: %s\n", e.what());
        return 1;
    }
    return 0;
}
