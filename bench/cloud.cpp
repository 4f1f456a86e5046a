// cloud_connections through the command handler, with 5 and with 25 stored connections, beside a bare C
// loop of secret_password_lookup_binary_sync making the same lookups (one per listed connection: the five
// built-in ones and the stored ones) against the same Secret Service daemon. Every second connection has
// a key, so both sides meet found and missing entries alike. Within a round the two sides run as A B B A
// in half batches (A ours in even rounds, the bare loop in odd ones), so a shared machine loads both the
// same and neither always goes first; each side keeps its best round. Target: at most 1.1x the bare loop.
//
// Needs a Secret Service: run it as   tests/support/with-keyring.sh build/bench/bench_cloud
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/connections.h"
#include "headless_core.h"
#include "keychain/keychain.h"
#include "secret_schema.h"
#include "store/store.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The test flavour's identifier, which the headless core runs under and keeps its keys under.
constexpr const char* kService = VELMORAN_APP_ID ".test";
constexpr int kCallsPerRound = 40;
constexpr int kRounds = 7;
constexpr int kBuiltIns = 5;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The stored list goes into the main store before start-up reads it.
void store_connections(const fs::path& data_dir, const std::string& stored) {
    fs::create_directories(data_dir);
    auto connection = store::open_database(data_dir / store::kFileName);
    if (!connection) throw std::runtime_error(connection.error().message);
    if (auto put = store::put_setting(*connection, cloud::kConnectionsKey, stored); !put)
        throw std::runtime_error(put.error().message);
}

// One lookup per entry name, as libsecret's own convenience call makes it.
std::size_t bare_lookups(const std::vector<std::string>& accounts) {
    std::size_t found = 0;
    for (const auto& account : accounts) {
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(bench::secret_schema(), nullptr, &error, "service", kService,
                                               "account", account.c_str(), nullptr);
        if (error) g_error_free(error);
        if (value) {
            ++found;
            secret_value_unref(value);
        }
    }
    return found;
}

struct Row {
    int stored;
    double ours_ms, bare_ms;
};

Row measure(int stored, const fs::path& root) {
    std::string list = "[";
    std::vector<std::string> accounts = {"provider:openai", "provider:anthropic", "provider:gemini",
                                         "provider:openrouter", "account:device_token"};
    for (int i = 0; i < stored; ++i) {
        const std::string id = fmt::format("custom-{:08x}", 0x5eed0000 + i);
        list += fmt::format(
            R"({}{{"id":"{}","kind":"custom","name":"Server {}","settings":{{"baseUrl":"http://127.0.0.1:{}/v1","models":["m"]}}}})",
            i ? "," : "", id, i, 8000 + i);
        accounts.push_back("connection:" + id);
    }
    list += "]";
    for (std::size_t i = 0; i < accounts.size(); i += 2)
        if (!keychain::write_secret(kService, accounts[i], fmt::format("key-{}", i)))
            throw std::runtime_error("cannot write a key: is a Secret Service running?");

    const fs::path data_dir = root / fmt::format("app-{}", stored);
    store_connections(data_dir, list);
    bench::HeadlessCore core(data_dir);
    if (core.call("cloud_connections", "{}").empty())
        throw std::runtime_error("cloud_connections gave no reply");
    double ours = 1e300, bare = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        // Each round runs the sides as A B B A in half batches, A being ours in even rounds and the bare
        // loop in odd ones: within a round each side goes first once and last once, and a batch keeps
        // to one side, as a caller listing connections would.
        double ours_round = 0, bare_round = 0;
        for (int quarter = 0; quarter < 4; ++quarter) {
            const bool our_turn = (quarter == 0 || quarter == 3) == (round % 2 == 0);
            const auto start = Steady::now();
            for (int i = 0; i < kCallsPerRound / 2; ++i)
                if (our_turn)
                    core.call("cloud_connections", "{}");
                else
                    bare_lookups(accounts);
            (our_turn ? ours_round : bare_round) += ms_since(start);
        }
        ours = std::min(ours, ours_round / kCallsPerRound);
        bare = std::min(bare, bare_round / kCallsPerRound);
    }
    for (const auto& account : accounts)
        (void)keychain::delete_secret(kService, account);
    return {stored, ours, bare};
}

}  // namespace

int main() {
    try {
        std::string pattern = (fs::temp_directory_path() / "velmoran-bench-cloud-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        const fs::path root = pattern;
        std::printf("%-20s %10s %14s %14s %8s  %s\n", "stored connections", "lookups", "ours ms/call",
                    "bare ms/call", "ratio", "target");
        for (int stored : {5, 25}) {
            const Row row = measure(stored, root);
            std::printf("%-20d %10d %14.3f %14.3f %8.3f  <=1.1x\n", row.stored, kBuiltIns + row.stored,
                        row.ours_ms, row.bare_ms, row.ours_ms / row.bare_ms);
        }
        fs::remove_all(root);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cloud: %s\n", e.what());
        return 1;
    }
}
