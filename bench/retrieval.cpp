// Reading the data store for a chat, through the command handler, beside the sqlite3 shell doing the same
// work on the same file:
//   search   data_search over 200,000 passages with 3 and with 32 terms; the shell runs the same search
//            statement and the same six neighbour lookups
//   query    data_query of 50,000 rows x 10 columns; the shell runs the same SELECT with .mode json
//   deadline how far a runaway recursive CTE runs past a short run_select deadline
// Like our commands, the shell reopens the file read-only for every repetition (.open --readonly). Its
// body is repeated N times in one run and an empty run's time is subtracted. Everything lies on tmpfs.
//
//   bench_retrieval
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "data/query/query.h"
#include "data/store/search.h"
#include "data/store/store.h"
#include "framework/clock.h"
#include "headless_core.h"
#include "sqlite_shell.h"
#include "stats.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::ms_since;
using bench::run_shell;
using bench::write_file;

// Together these two give the 200,000 passages: 2,000 documents of 100 each.
constexpr int kDocuments = 2000;
constexpr int kPassagesPerDocument = 100;
constexpr int kQueryRows = 50'000;
// Calls in one round. The shell script repeats its body as many times, so dividing both totals by
// this count gives times for one repetition.
constexpr int kSearchRuns = 6;
constexpr int kQueryRuns = 5;
constexpr int kRounds = 3;
constexpr int kDeadlineRuns = 100;
constexpr auto kShortDeadline = std::chrono::milliseconds(20);

const char* const kWords[] = {"revenue", "margin", "quarter", "growth", "cost",   "customer", "market", "price",
                              "supply",  "demand", "region",  "sales",  "profit", "budget",   "forecast",
                              "risk",    "audit",  "tax",     "asset",  "loan",   "interest", "rate"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

// Builds the whole seed as one SQL script in a single transaction, which spares SQLite a commit
// for each of the 200,000 passage rows.
std::string seed_sql() {
    std::string sql = "BEGIN;\nINSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'Docs', 1, 1);\n";
    // The fixed start value makes the generated text the same on every run, so results stay
    // comparable. The unsigned 32-bit arithmetic wraps around by definition, which the generator
    // relies on.
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1103515245u + 12345u;
        // The low eight bits are dropped because in a generator of this kind they repeat after
        // short periods. The result lies in 0 to 99,999.
        return (state >> 8) % 100000;
    };
    for (int d = 1; d <= kDocuments; ++d) {
        sql += fmt::format("INSERT INTO x_documents (id, dataset_id, name, kind, pages, unit, created_at) VALUES "
                           "({0}, 1, 'report {0}.pdf', 'document', 10, 'pages', 1);\n",
                           d);
        for (int p = 0; p < kPassagesPerDocument; ++p) {
            std::string text;
            for (int w = 0; w < 40; ++w) {
                if (w) text += ' ';
                // Mostly filler, with the vocabulary spread unevenly so that ranks differ.
                const auto pick = next();
                // About one word in seven comes from the vocabulary: 14 divides by 7 and gives
                // kWords[14], "forecast", while 15 does not and gives "w15".
                text += pick % 7 == 0 ? kWords[pick % kWordCount] : fmt::format("w{}", pick % 5000);
            }
            // Positions 0 to 99 fall on pages 1 to 10, ten to a page, agreeing with the page count
            // in the document's row. The text goes between quotes unescaped, which holds only
            // while the words contain no apostrophe.
            sql += fmt::format("INSERT INTO x_passages (document_id, page, position, text, context) VALUES "
                               "({}, {}, {}, '{}', 'report {}');\n",
                               d, p / 10 + 1, p, text, d);
        }
    }
    sql += "CREATE TABLE big (a INTEGER, b REAL, c TEXT, d INTEGER, e TEXT, f REAL, g INTEGER, h TEXT, i REAL, j TEXT);\n"
           "INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) VALUES "
           "(1, 1, 'big', 'Big', 'big.csv', 1);\n";
    // The LIMIT is what ends the recursion. Row 100, for example, gets b = 50.0, d = 3 (100 % 97)
    // and e = 'region 9' (100 % 13).
    sql += fmt::format(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT {}) INSERT INTO big SELECT x, x * 0.5, "
        "'name ' || x, x % 97, 'region ' || (x % 13), x / 3.0, -x, 'text with a few words ' || x, x * 1.25, 'z' "
        "FROM n;\n",
        kQueryRows);
    return sql + "COMMIT;\n";
}

// Makes an SQL string literal by doubling each single quote inside it, so it's becomes 'it''s'.
// Double quotes pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// The search statement with its values written in, and the neighbour lookups of its first three hits.
std::string search_script(const fs::path& db, const std::vector<std::string>& terms) {
    // The MATCH text comes from the store's own function, so the shell is given an expression the
    // store would build from these terms.
    const std::string match = data::store::match_expression(terms);
    // SQLite accepts the empty IN () and treats it as false, so the dataset alone decides.
    // Position and document_id must stay the first two columns, because the loop below reads them
    // by index. The limit of 20 equals the one in the command's payload.
    const std::string statement = fmt::format(
        "SELECT p.position, p.document_id, d.name, p.page, d.unit, p.text, bm25(x_passages_fts, 1.0, 0.5) "
        "FROM x_passages_fts f JOIN x_passages p ON p.id = f.rowid JOIN x_documents d ON d.id = p.document_id "
        "WHERE x_passages_fts MATCH {} AND (d.dataset_id IN (1) OR d.id IN ()) "
        "ORDER BY bm25(x_passages_fts, 1.0, 0.5) LIMIT 20;\n",
        quoted(match));
    std::string script = statement;
    // The search runs once here, outside the timed passes, because the lookups need the document
    // and position of real hits written in as literals.
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, statement.c_str(), -1, &stmt, nullptr);
    // Three hits with two neighbours each make the six lookups; a search with fewer hits yields
    // fewer.
    for (int i = 0; i < 3 && sqlite3_step(stmt) == SQLITE_ROW; ++i) {
        const auto position = sqlite3_column_int64(stmt, 0);
        const auto document = sqlite3_column_int64(stmt, 1);
        // A hit at position 0 asks for -1 and one at 99 asks for 100. Neither row exists in the
        // seed, so such a lookup runs but returns nothing.
        for (auto target : {position - 1, position + 1})
            script += fmt::format("SELECT page, text FROM x_passages WHERE document_id = {} AND position = {};\n",
                                  document, target);
    }
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return script;
}

// Joins the terms into a JSON array without escaping them, so they must hold no quotes or
// backslashes. The comma depends on the length: at size 1 only the opening bracket is there.
std::string terms_json(const std::vector<std::string>& terms) {
    std::string out = "[";
    for (const auto& t : terms)
        out += (out.size() > 1 ? ",\"" : "\"") + t + "\"";
    return out + "]";
}

}  // namespace

int main() {
    try {
        const fs::path tmpfs = bench::seeded_data_folder("velmoran-bench-retrieval", seed_sql());
        const fs::path db = tmpfs / "data.sqlite";
        bench::HeadlessCore core(tmpfs);
        std::vector<bench::Row> rows;
        const std::string head(bench::kShellHead);
        const std::string reopen = ".open --readonly " + db.string() + "\n";

        // Rounds of our calls and the shell's full and empty runs, interleaved so that both meet the same
        // load; each side keeps its best round.
        auto compare = [&](std::string_view name, const std::string& payload, int runs, const std::string& body,
                           std::string_view answer_holds, std::vector<double>& best_samples) {
            // Timing a refusal or an empty answer would prove nothing.
            if (core.call_awaited(name, payload).find(answer_holds) == std::string::npos)
                throw std::runtime_error(std::string(name) + " did not answer what the bench reads");
            // Both scripts carry the same head and the same number of reopens and differ only in
            // the body, so subtracting their times leaves what the body adds.
            std::string full = head, empty = head;
            for (int i = 0; i < runs; ++i) {
                full += reopen + body;
                empty += reopen;
            }
            write_file(tmpfs / "full.sql", full);
            write_file(tmpfs / "empty.sql", empty);
            double best_ours = 1e300, best_full = 1e300, best_empty = 1e300;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<double> samples;
                for (int i = 0; i < runs; ++i) {
                    const auto start = Steady::now();
                    core.call_awaited(name, payload);
                    samples.push_back(ms_since(start));
                }
                double sum = 0;
                for (double v : samples)
                    sum += v;
                // Rounds are compared by their mean. The samples of the winning round are kept
                // whole, so the percentile printed later describes the same round as the mean
                // beside it.
                if (sum / runs < best_ours) {
                    best_ours = sum / runs;
                    best_samples = samples;
                }
                // The full and the empty script each keep their own minimum, which may come from
                // different rounds.
                best_full = std::min(best_full, run_shell(db, tmpfs / "full.sql"));
                best_empty = std::min(best_empty, run_shell(db, tmpfs / "empty.sql"));
            }
            // Noise can make the difference negative for a very cheap body, hence the floor at
            // zero. Full 130 and empty 10 over six runs give 20 for one repetition.
            return std::pair(best_ours, std::max(0.0, best_full - best_empty) / runs);
        };

        // With 32 terms the 22 vocabulary words run out, and indexes 22 to 31 become "w814" to
        // "w1147", words of the filler's form and within its range.
        for (int count : {3, 32}) {
            std::vector<std::string> terms;
            for (int i = 0; i < count; ++i)
                terms.push_back(i < kWordCount ? kWords[i] : fmt::format("w{}", i * 37));
            const std::string payload =
                R"({"terms":)" + terms_json(terms) + R"(,"datasetIds":[1],"documentIds":[],"limit":20})";
            std::vector<double> samples;
            const auto [ours, shell] = compare("data_search", payload, kSearchRuns, search_script(db, terms),
                                               R"("before":)", samples);
            rows.push_back({fmt::format("data_search, {} terms", count), ours, shell,
                            fmt::format("p95 {:.3f}", bench::percentile(samples, 0.95)), "<=1.2x"});
        }
        {
            const std::string sql = "SELECT * FROM big";
            std::vector<double> samples;
            // The maxRows in the payload has to follow kQueryRows, and the check for
            // "truncated":false stops the bench if the answer was cut short.
            const auto [ours, shell] = compare("data_query", R"({"sql":")" + sql + R"(","datasetIds":[1],"maxRows":50000})",
                                               kQueryRuns, sql + ";\n", R"("truncated":false)", samples);
            rows.push_back({"data_query, 50,000 x 10", ours, shell,
                            fmt::format("p95 {:.3f}", bench::percentile(samples, 0.95)), "<=1.2x"});
        }
        // Printed before the deadline runs, so an exception there does not lose the comparison.
        bench::print(rows);

        {
            // One connection serves all the deadline runs, and opening it is not part of any
            // sample.
            auto connection = data::store::DataStore::open_read_only(db);
            if (!connection) throw std::runtime_error(connection.error().message);
            framework::SystemClock clock;
            std::vector<double> overshoot;
            for (int i = 0; i < kDeadlineRuns; ++i) {
                const auto start = Steady::now();
                // The recursion has no LIMIT, and max(x) cannot give a row until its input ends.
                // The row cap of 10 therefore never comes into play, and only an interruption can
                // stop the statement.
                auto outcome = data::query::run_select(
                    *connection, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
                    {"big"}, 10, kShortDeadline, clock);
                if (outcome) throw std::runtime_error("the runaway statement ended on its own");
                // Only the time beyond the deadline is kept: a call that returns after 23.5 ms
                // counts as 3.5. One that came back early would give a negative value.
                overshoot.push_back(ms_since(start) - static_cast<double>(kShortDeadline.count()));
            }
            std::printf("runaway CTE past a %lld ms deadline: p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 50 ms)\n",
                        static_cast<long long>(kShortDeadline.count()), bench::percentile(overshoot, 0.50),
                        bench::percentile(overshoot, 0.99), *std::max_element(overshoot.begin(), overshoot.end()));
        }

        std::error_code ec;
        // With the error code a failed removal does not throw, so it cannot turn a finished bench
        // into a failure. When something above throws, this is skipped and the folder stays.
        fs::remove_all(tmpfs, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_retrieval: %s\n", e.what());
        return 1;
    }
    return 0;
}
