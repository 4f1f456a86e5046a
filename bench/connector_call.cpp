// connector_call: p50 and p99 of `connector_call` (server-everything's echo, on a cached session and
// tool list) at 1 and 8 concurrent calls over standard input/output and over streamable HTTP, beside the
// floor in the same run: mcp::call_tool on the same handle, plus what every call's first step reads (the
// stored list's SELECT and parse) and, over HTTP, one bare secret_password_lookup_binary_sync (the token
// step reads the credential store on every call). Target: at most 1.2x of the floor on every row but the
// 8-call HTTP one, reported apart (every token step passes the one global refresh lock).
//
// Run it as   tests/support/with-keyring.sh build/bench/bench_connector_call
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "connectors/state.h"
#include "connectors/storage.h"
#include "headless_core.h"
#include "mcp/mcp.h"
#include "secret_schema.h"
#include "stats.h"
#include "store/store.h"
#include "support/mcp_everything.h"

namespace velmoran {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 400;

// Every call's time in milliseconds, `concurrency` threads each making its share one after another.
std::vector<double> timed(int concurrency, const std::function<void()>& once) {
    std::vector<std::vector<double>> per(concurrency);
    std::vector<std::thread> threads;
    for (int w = 0; w < concurrency; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kCalls / concurrency; ++i) {
                const auto start = Clock::now();
                once();
                per[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    for (auto& v : per)
        all.insert(all.end(), v.begin(), v.end());
    return all;
}

void row(const std::string& name, const std::vector<double>& ours, const std::vector<double>& floor, bool apart) {
    const double p50 = bench::percentile(ours, 0.5), p99 = bench::percentile(ours, 0.99);
    const double f50 = bench::percentile(floor, 0.5), f99 = bench::percentile(floor, 0.99);
    fmt::print("{:<14} p50 {:7.3f} ms (floor {:7.3f}, {:4.2f}x)  p99 {:7.3f} ms (floor {:7.3f}, {:4.2f}x){}\n", name, p50,
               f50, p50 / f50, p99, f99, p99 / f99, apart ? "  [reported apart]" : "");
}

int run() {
    auto everything = testing::find_everything();
    if (!everything) {
        fmt::print(stderr, "server-everything is not installed (scripts/install-test-peers)\n");
        return 1;
    }
    const std::filesystem::path data = std::filesystem::path("/dev/shm") / fmt::format("bench-connector-call-{}", ::getpid());
    std::filesystem::create_directories(data);
    int status = 0;
    {
        bench::HeadlessCore core(data);
        framework::App& app = core.app();
        auto http = testing::EverythingHttp::start(*everything);
        if (!http) throw std::runtime_error("the HTTP server did not start");
        const std::string launch = fmt::format(R"("command":"{}","args":["{}","stdio"],"env":{{}})", everything->node,
                                               everything->script);
        core.call_awaited("connector_probe_local", "{" + launch + "}");
        const std::string record = core.call_awaited("connector_add_local", R"({"name":"Everything",)" + launch + "}");
        const std::string local_id = record.substr(7, 12);
        auto list = connectors::load_connections(*app.state<store::Db>());
        list->push_back(connectors::Connection{"c-http000000", "127.0.0.1", {}, 1, false, "Every", http->address()});
        if (!connectors::save_connections(*app.state<store::Db>(), *list)) throw std::runtime_error("no save");

        struct Side {
            std::string name, id, account;
            bool http;
        };
        const Side sides[] = {{"stdio", local_id, "this-computer", false}, {"http", "c-http000000", "127.0.0.1", true}};
        const std::string service = app.paths().app_id;
        for (const Side& side : sides) {
            // Each call its own request id: a second call with a live id would stop the first.
            std::atomic<int> next{0};
            auto payload_of = [&] {
                return R"({"requestId":"b)" + std::to_string(next++) + R"(","id":")" + side.id + R"(","account":")" +
                       side.account + R"(","name":"echo","arguments":{"message":"hi"}})";
            };
            const std::string payload = payload_of();
            core.call_awaited("connector_call", payload);  // the session and the list are cached from here on
            auto* state = app.state<connectors::Connectors>();
            const mcp::Server handle = state->sessions.with(
                [&](auto& s) { return s.at(connectors::session_key(side.id, side.account)); });
            const std::string secret_account = connectors::secret_account(side.id, side.account);
            auto floor_once = [&] {
                auto stored = connectors::load_connections(*app.state<store::Db>());
                if (!stored) throw std::runtime_error("no list");
                if (side.http) {
                    GError* error = nullptr;
                    SecretValue* value = secret_password_lookup_binary_sync(bench::secret_schema(), nullptr, &error,
                                                                            "service", service.c_str(), "account",
                                                                            secret_account.c_str(), nullptr);
                    if (error) g_error_free(error);
                    if (value) secret_value_unref(value);
                }
                auto arguments = json::parse(R"({"message":"hi"})");
                auto done = boost::asio::co_spawn(app.runtime().executor(),
                                                  mcp::call_tool(handle, "", "echo", std::move(*arguments)),
                                                  boost::asio::use_future)
                                .get();
                if (!done) throw std::runtime_error(done.error().text);
            };
            auto ours_once = [&] { core.call_awaited("connector_call", payload_of()); };
            for (int concurrency : {1, 8}) {
                // Alternating halves, so a shared machine loads both sides alike.
                std::vector<double> ours, floor;
                for (int half = 0; half < 2; ++half) {
                    auto f = timed(concurrency, floor_once);
                    auto o = timed(concurrency, ours_once);
                    floor.insert(floor.end(), f.begin(), f.end());
                    ours.insert(ours.end(), o.begin(), o.end());
                }
                const bool apart = side.http && concurrency == 8;
                row(fmt::format("{} x{}", side.name, concurrency), ours, floor, apart);
                if (!apart && bench::percentile(ours, 0.5) > 1.2 * bench::percentile(floor, 0.5)) status = 2;
            }
        }
    }
    std::filesystem::remove_all(data);
    return status;
}

}  // namespace
}  // namespace velmoran

int main() {
    try {
        return velmoran::run();
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_connector_call: {}\n", e.what());
        return 1;
    }
}
