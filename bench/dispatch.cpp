// The command layer's cost beside bare baselines on the same threads:
//   (a) dispatch_command in the calling thread on {"id":5}, beside parsing that payload and writing the
//       reply by hand;
//   (b) a call submitted to the IPC thread and waited for, beside a bare post-and-wait ping-pong to the
//       same thread (p50 and p99 of each, and their ratios);
//   (c) starting a task command, beside starting a bare coroutine on the same workers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "commands/command.h"
#include "framework/headless.h"
#include "json/reader.h"
#include "json/record.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;

Result<std::int64_t> echo_id(std::int64_t id) {
    return id;
}
boost::asio::awaitable<void> ping() {
    co_return;
}

constexpr commands::CommandTable kBenchTable(std::array{
    commands::sync_command<"memory_delete", &echo_id, "id">(),
    commands::task_command<"task_ping_cmd", &ping>(),
});

constexpr std::string_view kPayload = R"({"id":5})";

framework::HeadlessHost& host() {
    static framework::HeadlessHost h([] {
        framework::Paths paths;
        paths.app_id = "com.velmoran.app.test";
        paths.data_dir = std::filesystem::temp_directory_path() / "velmoran-bench";
        framework::HeadlessHost::Options options{paths, {}};
        return options;
    }());
    static bool wired = [] {
        h.app().set_command_handler([](framework::App& app, framework::Call& call) {
            return commands::dispatch(kBenchTable, app, call);
        });
        return true;
    }();
    (void)wired;
    return h;
}

// Wakes the waiting benchmark thread; the same primitive serves both sides of each comparison.
struct Signal {
    std::atomic<int> state{0};
    void raise() {
        state.store(1, std::memory_order_release);
        state.notify_one();
    }
    void wait_and_reset() {
        state.wait(0, std::memory_order_acquire);
        state.store(0, std::memory_order_relaxed);
    }
};

struct Percentiles {
    double p50 = 0, p99 = 0;
};
Percentiles g_hop_ipc, g_hop_bare;

Percentiles percentiles(std::vector<double>& ns) {
    if (ns.empty()) return {};
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))]; };
    return {at(0.50), at(0.99)};
}

// Times `send` on each iteration, then waits on `done`; the wait counts only when `timed_wait` is set
// (a hop is its round trip; a task start is only its start, the task's own run is not).
template <class Send>
void timed(benchmark::State& state, Signal& done, bool timed_wait, Percentiles* keep, Send send) {
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        auto start = Clock::now();
        send();
        if (timed_wait) done.wait_and_reset();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (!timed_wait) done.wait_and_reset();
        samples.push_back(ns);
        state.SetIterationTime(ns * 1e-9);
    }
    auto p = percentiles(samples);
    state.counters["p50_ns"] = p.p50;
    state.counters["p99_ns"] = p.p99;
    if (keep) *keep = p;
}

framework::Call make_call(std::string_view name, std::string_view payload, framework::ReplyHandle reply) {
    framework::Call call;
    call.name = std::string(name);
    call.request.payload = framework::Payload::json_text(std::string(payload));
    call.reply = std::move(reply);
    return call;
}

// ---- (a) in-thread dispatch ------------------------------------------------------------------

void BM_DispatchInThread(benchmark::State& state) {
    auto& h = host();
    std::string last;
    for (auto _ : state) {
        auto call =
            make_call("memory_delete", kPayload,
                      framework::ReplyHandle::to([&](framework::Reply r) { last = std::move(r.text); }));
        commands::dispatch(kBenchTable, h.app(), call);
        benchmark::DoNotOptimize(last);
    }
    if (last != "5") state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_DispatchInThread);

void BM_BareParseAndWrite(benchmark::State& state) {
    std::string last;
    for (auto _ : state) {
        std::string payload(kPayload);
        auto value = json::parse(payload);
        auto id = json::from_value<std::int64_t>(*value->get("id"));
        last = json::to_text(*id);
        benchmark::DoNotOptimize(last);
    }
    if (last != "5") state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_BareParseAndWrite);

// ---- (b) submit and wait through the IPC thread --------------------------------------------------

void BM_SubmitAndWaitIpc(benchmark::State& state) {
    auto& h = host();
    Signal done;
    timed(state, done, true, &g_hop_ipc, [&] {
        h.app().submit(make_call("memory_delete", kPayload,
                                 framework::ReplyHandle::to([&](framework::Reply) { done.raise(); })));
    });
}
BENCHMARK(BM_SubmitAndWaitIpc)->UseManualTime();

void BM_BarePostAndWait(benchmark::State& state) {
    auto& h = host();
    Signal done;
    timed(state, done, true, &g_hop_bare, [&] { h.runtime().post_ipc([&] { done.raise(); }); });
}
BENCHMARK(BM_BarePostAndWait)->UseManualTime();

// ---- (c) starting a task -------------------------------------------------------------------------

void BM_StartTaskCommand(benchmark::State& state) {
    auto& h = host();
    Signal done;
    std::optional<framework::Call> call;
    timed(state, done, false, nullptr, [&] {
        call = make_call("task_ping_cmd", "{}",
                         framework::ReplyHandle::to([&](framework::Reply) { done.raise(); }));
        commands::dispatch(kBenchTable, h.app(), *call);
    });
}
BENCHMARK(BM_StartTaskCommand)->UseManualTime();

void BM_BareTaskStart(benchmark::State& state) {
    auto& h = host();
    Signal done;
    auto task = [&]() -> boost::asio::awaitable<void> {
        done.raise();
        co_return;
    };
    timed(state, done, false, nullptr,
          [&] { boost::asio::co_spawn(h.runtime().executor(), task(), boost::asio::detached); });
}
BENCHMARK(BM_BareTaskStart)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_hop_bare.p50 > 0 && g_hop_ipc.p50 > 0)
        fmt::print(
            "IPC hop against the bare hop: p50 {:.2f}x ({:.0f} ns / {:.0f} ns), p99 {:.2f}x ({:.0f} ns / "
            "{:.0f} ns)\n",
            g_hop_ipc.p50 / g_hop_bare.p50, g_hop_ipc.p50, g_hop_bare.p50, g_hop_ipc.p99 / g_hop_bare.p99,
            g_hop_ipc.p99, g_hop_bare.p99);
    return 0;
}
