// The main store through the command handler, beside the sqlite3 shell running the same statements
// in the same transaction shape on the same data:
//   save   10,000 upserts of 1 KiB messages (conversation insert on its own, then BEGIN, message
//          upsert, time stamp, COMMIT)
//   list   the 5,000-conversation list
//   read   one conversation of 10,000 messages
//   search memory_search over 10,000 memories with 3 and with 32 terms
// Our side calls lib::dispatch_command on the headless app in this thread and takes the reply's JSON.
// The shell's side runs with PRAGMA foreign_keys=ON, .mode json and its output sent to /dev/null; a
// read is repeated N times in one run and an empty run's time is subtracted. The core opens the seeded
// file as the app does at each start, merging its memory index, and the shell reads that same file
// afterwards. The store lies on tmpfs (/dev/shm); the save row is repeated on the disk under the build
// folder, whose fsync is reported beside the figures and not held to a target.
//
//   bench_store [DISK_FOLDER]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "headless_core.h"
#include "sqlite_shell.h"
#include "store/memory.h"
#include "store/store.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::kShellHead;
using bench::ms_since;
using bench::run_shell;
using bench::write_file;

constexpr int kSaves = 10'000;
constexpr int kSaveConversations = 100;
constexpr int kListConversations = 5'000;
constexpr int kLongConversation = 10'000;
constexpr int kMemories = 10'000;
constexpr int kListRuns = 200;
constexpr int kReadRuns = 50;
constexpr int kSearchRuns = 500;
constexpr std::size_t kMessageBytes = 1024;
constexpr int kRounds = 5;

struct Stats {
    double mean = 0, p50 = 0, p95 = 0, p99 = 0;
};

Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    double sum = 0;
    for (double v : ms)
        sum += v;
    return {sum / ms.size(), at(0.50), at(0.95), at(0.99)};
}

// SQL text literal.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Writes the shell's scripts: `body` repeated `runs` times, and an empty run whose time is subtracted.
void write_shell_scripts(const fs::path& folder, const std::string& body, int runs) {
    std::string full(kShellHead);
    for (int i = 0; i < runs; ++i)
        full += body;
    write_file(folder / "full.sql", full);
    write_file(folder / "empty.sql", std::string(kShellHead));
}

std::string message_body(int i) {
    std::string text = fmt::format("message {} ", i);
    text.resize(kMessageBytes, 'x');
    return text;
}

std::string save_payload(int i) {
    const std::string body = message_body(i);
    return fmt::format(
        R"({{"id":"s{}","title":"Saved","message":{{"seq":{},"role":"user","display":"{}","content":"{}","meta":"{{}}"}}}})",
        i % kSaveConversations, i / kSaveConversations, body, body);
}

std::string save_sql(int i, std::int64_t now) {
    const std::string body = quote(message_body(i));
    const std::string id = quote(fmt::format("s{}", i % kSaveConversations));
    return fmt::format(
        "INSERT INTO conversations (id, title, created_at, updated_at, project_id) VALUES ({0}, 'Saved', "
        "{1}, {1}, "
        "NULL) ON CONFLICT(id) DO NOTHING;\nBEGIN DEFERRED;\nINSERT INTO messages (conversation_id, seq, "
        "role, display, "
        "content, meta) VALUES ({0}, {2}, 'user', {3}, {3}, '{{}}') ON CONFLICT(conversation_id, seq) DO "
        "UPDATE SET "
        "role = excluded.role, display = excluded.display, content = excluded.content, meta = "
        "excluded.meta;\n"
        "UPDATE conversations SET updated_at = {1} WHERE id = {0};\nCOMMIT;\n",
        id, now, i / kSaveConversations, body);
}

// A store file with the schema and nothing else.
void create_store(const fs::path& file) {
    fs::create_directories(file.parent_path());
    auto connection = store::open_database(file);
    if (!connection) throw std::runtime_error(connection.error().message);
}

// A vocabulary of made-up words whose use falls off with rank, as words in real notes do, so a term
// matches a few memories and a common one many.
constexpr int kVocabulary = 20'000;

std::string word(int rank) {
    static constexpr char kConsonants[] = "bdfgklmnprstvz";
    static constexpr char kVowels[] = "aeiou";
    std::string out;
    int n = rank + 1;
    while (n > 0) {
        out += kConsonants[n % 14];
        n /= 14;
        out += kVowels[n % 5];
        n /= 5;
    }
    return out;
}

std::string seed_sql() {
    std::string sql = "BEGIN;\n";
    for (int i = 0; i < kListConversations; ++i)
        sql += fmt::format("INSERT INTO conversations VALUES ('l{0}', 'Conversation {0}', {0}, {0}, NULL);\n",
                           i);
    sql += "INSERT INTO conversations VALUES ('long', 'Long', 1, 1, NULL);\n";
    for (int i = 0; i < kLongConversation; ++i)
        sql += fmt::format("INSERT INTO messages VALUES ('long', {}, '{}', {}, {}, '{{}}');\n", i,
                           i % 2 ? "assistant" : "user", quote(message_body(i).substr(0, 200)),
                           quote(message_body(i).substr(0, 200)));
    std::mt19937 random(42);
    std::vector<double> weights;
    for (int rank = 0; rank < kVocabulary; ++rank)
        weights.push_back(1.0 / (rank + 10));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    for (int i = 0; i < kMemories; ++i) {
        std::string text;
        for (int w = 0; w < 12; ++w)
            text += std::string(w ? " " : "") + word(pick(random));
        sql += fmt::format(
            "INSERT INTO memories (text, origin, created_at, updated_at) VALUES ('{}', 'user', {}, {});\n",
            text, i, i);
    }
    return sql + "COMMIT;\n";
}

using bench::Row;

Row bench_saves(const fs::path& folder, const std::string& label) {
    bench::HeadlessCore core(folder / "ours");
    std::vector<double> samples;
    samples.reserve(kSaves);
    for (int i = 0; i < kSaves; ++i) {
        std::string payload = save_payload(i);
        const auto start = Steady::now();
        core.call("conversation_save_message", std::move(payload));
        samples.push_back(ms_since(start));
    }
    const Stats s = stats(samples);

    const fs::path shell_db = folder / "shell" / "velmoran.db";
    create_store(shell_db);
    std::string script(kShellHead);
    for (int i = 0; i < kSaves; ++i)
        script += save_sql(i, 1'700'000'000'000 + i);
    write_file(folder / "saves.sql", script);
    write_file(folder / "empty.sql", std::string(kShellHead));
    const double shell_total = run_shell(shell_db, folder / "saves.sql");
    const double shell_empty = run_shell(shell_db, folder / "empty.sql");
    return {fmt::format("save 1 KiB message ({})", label), s.mean, (shell_total - shell_empty) / kSaves,
            fmt::format("p50 {:.3f} p99 {:.3f}", s.p50, s.p99),
            label == "tmpfs" ? "<=1.2x, p99 < 1 ms" : "reported"};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const fs::path tmpfs = bench::make_folder("/dev/shm", "velmoran-bench-store");
        const fs::path disk =
            bench::make_folder(argc > 1 ? fs::path(argv[1]) : fs::current_path(), "velmoran-bench-store");
        std::vector<Row> rows;

        // Reads: one seeded file, read by the core and by the shell.
        const fs::path reads = tmpfs / "reads";
        const fs::path db = reads / "velmoran.db";
        create_store(db);
        write_file(tmpfs / "seed.sql", seed_sql());
        run_shell(db, tmpfs / "seed.sql");
        bench::HeadlessCore core(reads);

        // Rounds of a batch of `runs` calls, then the shell's full and empty runs, interleaved so that
        // both sides meet the same load of a shared machine; each side keeps its best round.
        struct Compared {
            Stats ours;
            double shell_ms;
        };
        auto compare = [&](std::string_view name, const std::string& payload, int runs,
                           const std::string& body) {
            write_shell_scripts(tmpfs, body, runs);
            Compared best{{1e300, 0, 0, 0}, 0};
            double best_full = 1e300, best_empty = 1e300;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<double> samples;
                for (int i = 0; i < runs; ++i) {
                    const auto start = Steady::now();
                    core.call(name, payload);
                    samples.push_back(ms_since(start));
                }
                const Stats s = stats(samples);
                if (s.mean < best.ours.mean) best.ours = s;
                best_full = std::min(best_full, run_shell(db, tmpfs / "full.sql"));
                best_empty = std::min(best_empty, run_shell(db, tmpfs / "empty.sql"));
            }
            best.shell_ms = std::max(0.0, best_full - best_empty) / runs;
            return best;
        };

        {
            const auto c = compare(
                "conversations_list", "{}", kListRuns,
                "SELECT id, title, updated_at, project_id FROM conversations ORDER BY updated_at DESC;\n");
            rows.push_back({"list 5,001 conversations", c.ours.mean, c.shell_ms,
                            fmt::format("p95 {:.3f}", c.ours.p95), "<=1.2x, p95 < 15 ms"});
        }
        {
            const auto c = compare("conversation_messages", R"({"id":"long"})", kReadRuns,
                                   "SELECT seq, role, display, content, meta FROM messages WHERE "
                                   "conversation_id = 'long' ORDER BY seq;\n");
            rows.push_back({"read 10,000-message conversation", c.ours.mean, c.shell_ms,
                            fmt::format("p95 {:.3f}", c.ours.p95), "<=1.2x"});
        }
        for (int term_count : {3, 32}) {
            std::vector<std::string> terms;
            std::string json = "[";
            for (int i = 0; i < term_count; ++i) {
                terms.push_back(word(200 + i * 37));
                json += fmt::format("{}\"{}\"", i ? "," : "", terms.back());
            }
            json += "]";
            const std::string query = *memory::search_query(terms);
            const auto c =
                compare("memory_search", fmt::format(R"({{"terms":{},"limit":20}})", json), kSearchRuns,
                        fmt::format("SELECT m.id FROM memories_fts JOIN memories m ON m.id = "
                                    "memories_fts.rowid WHERE memories_fts MATCH {} ORDER BY "
                                    "bm25(memories_fts) LIMIT 20;\n",
                                    quote(query)));
            rows.push_back({fmt::format("memory_search, {} terms", term_count), c.ours.mean, c.shell_ms,
                            fmt::format("p95 {:.3f}", c.ours.p95), "<=1.2x, < 2 ms"});
        }

        rows.push_back(bench_saves(tmpfs / "saves", "tmpfs"));
        rows.push_back(bench_saves(disk / "saves", "disk with fsync"));
        bench::print(rows);

        std::error_code ec;
        fs::remove_all(tmpfs, ec);
        fs::remove_all(disk, ec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_store: %s\n", e.what());
        return 1;
    }
    return 0;
}
