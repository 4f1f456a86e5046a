// The connector list and its secrets, each beside a floor in the same run:
//   list     connectors_list with 10 and 200 stored records through lib::dispatch_command, beside the same
//            SELECT through the SQLite C API plus a RapidJSON parse and Writer pass over the text
//   rename   connector_rename through lib::dispatch_command, beside BEGIN IMMEDIATE, the SELECT, a RapidJSON
//            parse, the name set, a Writer pass, the upsert and COMMIT on a connection of its own
//   tokens   connectors::read_tokens beside bare secret_password_lookup_binary_sync on the same daemon
// The store lies on tmpfs (/dev/shm). Rounds alternate between the two sides so a shared machine loads
// both alike; each side keeps its best round. Targets: list and rename at most 1.5x, tokens at most 1.1x.
//
// The tokens row needs a Secret Service: run it as   tests/support/with-keyring.sh
// build/bench/bench_connectors_store
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "connectors/storage.h"
#include "headless_core.h"
#include "keychain/keychain.h"
#include "secret_schema.h"
#include "store/store.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kService = VELMORAN_APP_ID ".test";
constexpr int kRounds = 7;
constexpr int kListCalls = 200;
constexpr int kRenameCalls = 200;
constexpr int kTokenReads = 100;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Records of the three kinds in turn, as the app writes them.
std::string seeded_list(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
        if (i) list += ',';
        switch (i % 3) {
            case 0:
                list += fmt::format(
                    R"({{"id":"github","account":"user{}","accountName":"User {}","connectedAt":{},"offTools":["merge_pull_request"]}})",
                    i, i, 1'700'000'000 + i);
                break;
            case 1:
                list += fmt::format(
                    R"({{"id":"c-{:010x}","account":"mcp{}.example.com","connectedAt":{},"name":"Server {}","url":"https://mcp{}.example.com/mcp","readOnly":true}})",
                    i, i, 1'700'000'000 + i, i, i);
                break;
            default:
                list += fmt::format(
                    R"({{"id":"c-{:010x}","account":"this-computer","connectedAt":{},"name":"Program {}","command":"npx","args":["-y","@modelcontextprotocol/server-filesystem","/home/user/{}"],"envNames":["API_KEY","TOKEN"]}})",
                    i, 1'700'000'000 + i, i, i);
        }
    }
    return list + "]";
}

void store_list(const fs::path& data_dir, const std::string& list) {
    fs::create_directories(data_dir);
    auto connection = store::open_database(data_dir / store::kFileName);
    if (!connection) throw std::runtime_error(connection.error().message);
    if (auto put = store::put_setting(*connection, store::kConnectorsKey, list); !put)
        throw std::runtime_error(put.error().message);
}

// The floor's own connection to the same file.
class Floor {
public:
    explicit Floor(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open the store");
        prepare(&select_, "SELECT value FROM settings WHERE key = ?1");
        prepare(&upsert_,
                "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
                "excluded.value");
        prepare(&begin_, "BEGIN IMMEDIATE");
        prepare(&commit_, "COMMIT");
    }
    ~Floor() {
        for (auto* s : {select_, upsert_, begin_, commit_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    std::string select() {
        sqlite3_bind_text(select_, 1, "connectors.connections", -1, SQLITE_STATIC);
        if (sqlite3_step(select_) != SQLITE_ROW) throw std::runtime_error("no stored list");
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
        sqlite3_reset(select_);
        return text;
    }
    // The list as a reply: read, parsed, written.
    std::size_t list() {
        const std::string text = select();
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        doc.Accept(writer);
        return out.GetSize();
    }
    // One rename in one transaction.
    std::size_t rename(int index, const std::string& name) {
        step(begin_);
        const std::string text = select();
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        auto& record = doc[static_cast<rapidjson::SizeType>(index)];
        record["name"].SetString(name.data(), static_cast<rapidjson::SizeType>(name.size()),
                                 doc.GetAllocator());
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        doc.Accept(writer);
        sqlite3_bind_text(upsert_, 1, "connectors.connections", -1, SQLITE_STATIC);
        sqlite3_bind_text(upsert_, 2, out.GetString(), static_cast<int>(out.GetSize()), SQLITE_STATIC);
        step(upsert_);
        step(commit_);
        return out.GetSize();
    }

private:
    void prepare(sqlite3_stmt** stmt, const char* sql) {
        if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    void step(sqlite3_stmt* stmt) {
        if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_reset(stmt);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *select_ = nullptr, *upsert_ = nullptr, *begin_ = nullptr, *commit_ = nullptr;
};

struct Row {
    std::string name;
    double ours_ms, floor_ms;
    double target;
};

void print(const Row& row) {
    std::printf("%-22s %14.4f %14.4f %8.3f  <=%.1fx\n", row.name.c_str(), row.ours_ms, row.floor_ms,
                row.ours_ms / row.floor_ms, row.target);
}

template <class Ours, class Bare>
Row compare(std::string name, int calls, double target, Ours&& ours, Bare&& bare) {
    double best_ours = 1e300, best_bare = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Steady::now();
        for (int i = 0; i < calls; ++i)
            ours(i);
        best_ours = std::min(best_ours, ms_since(start) / calls);
        start = Steady::now();
        for (int i = 0; i < calls; ++i)
            bare(i);
        best_bare = std::min(best_bare, ms_since(start) / calls);
    }
    return {std::move(name), best_ours, best_bare, target};
}

void list_and_rename(const fs::path& root, int count) {
    const fs::path data_dir = root / fmt::format("app-{}", count);
    store_list(data_dir, seeded_list(count));
    bench::HeadlessCore core(data_dir);
    Floor floor(data_dir / store::kFileName);
    // Both sides write the same compact text, so they hand back replies of one size.
    if (core.call("connectors_list", "{}").size() != floor.list())
        throw std::runtime_error("the two lists differ");
    print(compare(
        fmt::format("list, {} records", count), kListCalls, 1.5,
        [&](int) { core.call("connectors_list", "{}"); }, [&](int) { floor.list(); }));
    // Both sides rename the second record (a custom server), each to names of its own.
    const std::string id = fmt::format("c-{:010x}", 1);
    print(compare(
        fmt::format("rename, {} records", count), kRenameCalls, 1.5,
        [&](int i) {
            core.call("connector_rename",
                      fmt::format(R"({{"id":"{}","account":"mcp1.example.com","name":"Ours {}"}})", id, i));
        },
        [&](int i) { floor.rename(1, fmt::format("Floor {}", i)); }));
}

void tokens() {
    const std::string account = connectors::secret_account("c-0123456789", "this-computer");
    connectors::Tokens tokens;
    tokens.env = std::map<std::string, std::string>{{"API_KEY", std::string(40, 'k')},
                                                    {"TOKEN", std::string(64, 't')}};
    if (!connectors::save_tokens(kService, "c-0123456789", "this-computer", tokens)) {
        std::printf("%-22s skipped: no Secret Service answers (run through tests/support/with-keyring.sh)\n",
                    "tokens");
        return;
    }
    print(compare(
        "tokens", kTokenReads, 1.1,
        [&](int) {
            if (auto read = connectors::read_tokens(kService, "c-0123456789", "this-computer");
                !read || !*read)
                throw std::runtime_error("the entry did not read");
        },
        [&](int) {
            GError* error = nullptr;
            SecretValue* value = secret_password_lookup_binary_sync(
                bench::secret_schema(), nullptr, &error, "service", kService, "account", account.c_str(), nullptr);
            if (error) g_error_free(error);
            if (!value) throw std::runtime_error("the entry did not read");
            secret_value_unref(value);
        }));
    (void)connectors::remove_tokens(kService, "c-0123456789", "this-computer");
}

}  // namespace

int main() {
    try {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "velmoran-bench-connectors-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        const fs::path root = pattern;
        std::printf("%-22s %14s %14s %8s  %s\n", "", "ours ms/call", "floor ms/call", "ratio", "target");
        for (int count : {10, 200})
            list_and_rename(root, count);
        tokens();
        fs::remove_all(root);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_connectors_store: %s\n", e.what());
        return 1;
    }
}
