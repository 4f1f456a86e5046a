// The command layer's cost beside bare baselines on the same threads:
//   (a) dispatch_command in the calling thread on {"id":5}, beside parsing that payload and writing the
//       reply by hand;
//   (b) a call submitted to the IPC thread and waited for, beside a bare post-and-wait ping-pong to the
//       same thread (p50 and p99 of each, and their ratios); then the round trip against a bare ping-pong
//       between two plain threads (one wakes the other through an atomic and waits for its answer),
//       both taking turns in one loop so that both see the same machine, and the CPU time the app's
//       threads take while it is idle afterwards;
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
#include <thread>
#include <vector>

#include "commands/command.h"
#include "framework/headless.h"
#include "json/reader.h"
#include "json/record.h"
#include "stats.h"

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

// A thread that answers each ping with a pong and nothing else: the floor of any submit-and-wait.
class PingPongThread {
public:
    PingPongThread()
        : thread_([this] {
              for (;;) {
                  ping_.wait_and_reset();
                  if (stop_.load(std::memory_order_acquire)) return;
                  pong_.raise();
              }
          }) {}
    ~PingPongThread() {
        stop_.store(true, std::memory_order_release);
        ping_.raise();
        thread_.join();
    }
    void round_trip() {
        ping_.raise();
        pong_.wait_and_reset();
    }

private:
    Signal ping_, pong_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Alternating {
    Percentiles ipc, bare, post;
    double idle_cpu_seconds = -1;
    double idle_seconds = 0;
};
Alternating g_alternating;

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Each iteration makes one IPC call and waits for it, one bare ping-pong, and one bare post to the IPC
// thread, in that order, each timed on its own.
void BM_RoundTripsTakingTurns(benchmark::State& state) {
    auto& h = host();
    PingPongThread bare;
    Signal done;
    std::vector<double> ipc, pong, post;
    for (auto _ : state) {
        auto start = Clock::now();
        h.app().submit(make_call("memory_delete", kPayload,
                                 framework::ReplyHandle::to([&](framework::Reply) { done.raise(); })));
        done.wait_and_reset();
        const double ipc_ns = since(start);
        start = Clock::now();
        bare.round_trip();
        const double bare_ns = since(start);
        start = Clock::now();
        h.runtime().post_ipc([&] { done.raise(); });
        done.wait_and_reset();
        const double post_ns = since(start);
        ipc.push_back(ipc_ns);
        pong.push_back(bare_ns);
        post.push_back(post_ns);
        state.SetIterationTime((ipc_ns + bare_ns + post_ns) * 1e-9);
    }
    g_alternating.ipc = percentiles(ipc);
    g_alternating.bare = percentiles(pong);
    g_alternating.post = percentiles(post);
    state.counters["ipc_p50_ns"] = g_alternating.ipc.p50;
    state.counters["bare_p50_ns"] = g_alternating.bare.p50;
    state.counters["ipc_p99_ns"] = g_alternating.ipc.p99;
    state.counters["bare_p99_ns"] = g_alternating.bare.p99;
}
BENCHMARK(BM_RoundTripsTakingTurns)->UseManualTime()->Iterations(50000);

// The app's threads while nothing happens: after the round trips, the process's CPU time over two
// seconds of idleness (the IPC thread's bounded wait for more work must end in a sleep).
void measure_idle_cpu() {
    (void)host();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = bench::cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    g_alternating.idle_cpu_seconds = bench::cpu_seconds() - before;
    g_alternating.idle_seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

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
    measure_idle_cpu();
    if (g_hop_bare.p50 > 0 && g_hop_ipc.p50 > 0)
        fmt::print(
            "IPC hop against the bare hop: p50 {:.2f}x ({:.0f} ns / {:.0f} ns), p99 {:.2f}x ({:.0f} ns / "
            "{:.0f} ns)\n",
            g_hop_ipc.p50 / g_hop_bare.p50, g_hop_ipc.p50, g_hop_bare.p50, g_hop_ipc.p99 / g_hop_bare.p99,
            g_hop_ipc.p99, g_hop_bare.p99);
    const auto& t = g_alternating;
    if (t.bare.p50 > 0 && t.ipc.p50 > 0) {
        fmt::print(
            "taking turns in one loop: IPC call p50 {:.0f} ns, p99 {:.0f} ns; bare ping-pong between two "
            "threads p50 {:.0f} ns, p99 {:.0f} ns; bare post to the IPC thread p50 {:.0f} ns, p99 {:.0f} "
            "ns\n",
            t.ipc.p50, t.ipc.p99, t.bare.p50, t.bare.p99, t.post.p50, t.post.p99);
        fmt::print("IPC call against the bare ping-pong: p50 {:.2f}x, p99 {:.2f}x (target <= 1.5x both)\n",
                   t.ipc.p50 / t.bare.p50, t.ipc.p99 / t.bare.p99);
    }
    fmt::print("idle: {:.4f} s of CPU in {:.2f} s ({:.2f} % of one core)\n", t.idle_cpu_seconds,
               t.idle_seconds, 100 * t.idle_cpu_seconds / t.idle_seconds);
    return 0;
}
