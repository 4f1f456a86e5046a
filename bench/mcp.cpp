// The MCP client, two parts (`bench_mcp calls [stdio|http]`, `bench_mcp sse`, or both without an
// argument):
// - calls: 1,000 sequential echo calls to the reference server per transport (standard input/output,
//   streamable HTTP), ours beside the SDK's client (bench/mcp_sdk.js) on the same server; calls/s as the
//   median of 5 runs and each client's own CPU per call, with the ratios against ours' targets: at least
//   the SDK's calls/s, at most half its CPU per call.
// - sse: the event-stream decoder beside the floor of any such decoder: appending each chunk and looking
//   for "\n\n" from where the last search stopped. One 16 MiB stream (10,000 small events, then one huge
//   one) cut into 16 B, 1 KiB and 64 KiB chunks; MB/s as the median of 5 runs, and the ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "framework/runtime.h"
#include "json/reader.h"
#include "mcp/mcp.h"
#include "mcp/sse.h"
#include "proc/guard.h"
#include "stats.h"
#include "support/mcp_everything.h"

namespace {

using namespace velmoran;
namespace asio = boost::asio;

constexpr int kCalls = 1000;
constexpr int kWarmUpCalls = 100;
constexpr std::size_t kStreamBytes = 16u << 20;
constexpr int kSmallEvents = 10000;
constexpr int kRuns = 5;

std::string make_stream() {
    std::string stream;
    for (int i = 0; i < kSmallEvents; ++i)
        stream +=
            "event: message\ndata: "
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"n\":" +
            std::to_string(i) + "}}\n\n";
    stream += "data: ";
    stream.append(kStreamBytes - stream.size() - 2, 'x');
    stream += "\n\n";
    return stream;
}

template <class F>
double megabytes_per_second(const std::string& stream, F&& decode) {
    std::vector<double> rates;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t events = decode();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (events != kSmallEvents + 1) std::fprintf(stderr, "decoded %zu events\n", events);
        rates.push_back(static_cast<double>(stream.size()) / 1e6 / took.count());
    }
    return velmoran::bench::percentile(rates, 0.5);
}

// One run: its wall seconds and the CPU seconds the client spent on it.
struct Run {
    double seconds = 0;
    double cpu = 0;
};

struct Figures {
    double calls_per_second = 0;
    double cpu_us_per_call = 0;
};

Figures figures(const std::vector<Run>& runs) {
    std::vector<double> rates, cpu;
    for (const auto& run : runs) {
        rates.push_back(kCalls / run.seconds);
        cpu.push_back(run.cpu / kCalls * 1e6);
    }
    return {bench::percentile(rates, 0.5), bench::percentile(cpu, 0.5)};
}

// `count` echo calls one after another; false at the first that fails or answers otherwise.
asio::awaitable<bool> echo_calls(mcp::Server server, int count) {
    const json::Value arguments = *json::parse(R"({"message":"hi"})");
    for (int i = 0; i < count; ++i) {
        auto result = co_await mcp::call_tool(server, "", "echo", arguments);
        if (!result || result->is_error || result->text != "Echo: hi") {
            std::fprintf(stderr, "echo failed: %s\n",
                         result ? result->text.c_str() : result.error().text.c_str());
            co_return false;
        }
    }
    co_return true;
}

std::optional<std::vector<Run>> our_runs(framework::Runtime& runtime, mcp::Server server) {
    auto calls = [&](int count) {
        return asio::co_spawn(runtime.executor(), echo_calls(server, count), asio::use_future).get();
    };
    auto tools =
        asio::co_spawn(runtime.executor(), mcp::connect_and_list_tools(server, ""), asio::use_future).get();
    if (!tools) {
        std::fprintf(stderr, "could not connect: %s\n", tools.error().text.c_str());
        return std::nullopt;
    }
    if (!calls(kWarmUpCalls)) return std::nullopt;
    std::vector<Run> runs;
    for (int run = 0; run < kRuns; ++run) {
        const double cpu = bench::cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (!calls(kCalls)) return std::nullopt;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        runs.push_back({took.count(), bench::cpu_seconds() - cpu});
    }
    return runs;
}

// The SDK's client in its own node process, which reports its runs' figures as lines on its stdout.
std::optional<std::vector<Run>> sdk_runs(const testing::Everything& everything,
                                         std::vector<std::string> target) {
    proc_guard::Command command;
    command.program = everything.node;
    // The SDK warns, on stderr, of the abort listeners its HTTP transport piles up; the warnings are no
    // part of the calls.
    command.args = {"--no-warnings", VELMORAN_BENCH_DIR "/mcp_sdk.js", VELMORAN_MCP_SERVERS,
                    std::to_string(kCalls), std::to_string(kRuns)};
    command.args.insert(command.args.end(), target.begin(), target.end());
    command.stdin_mode = proc_guard::Stdio::Null;
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Inherit;
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child) {
        std::fprintf(stderr, "could not start node: %s\n", child.error().message.c_str());
        return std::nullopt;
    }
    std::string printed;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0)
        printed.append(buffer, static_cast<std::size_t>(n));
    child->process->wait();
    std::vector<Run> runs;
    std::istringstream lines(printed);
    std::string word;
    Run run;
    while (lines >> word >> run.seconds >> run.cpu)
        if (word == "run") runs.push_back(run);
    if (runs.size() != kRuns) {
        std::fprintf(stderr, "the SDK's client reported %zu runs\n", runs.size());
        return std::nullopt;
    }
    return runs;
}

void print_comparison(const char* transport, const Figures& ours, const Figures& sdk) {
    const double rate_ratio = ours.calls_per_second / sdk.calls_per_second;
    const double cpu_ratio = ours.cpu_us_per_call / sdk.cpu_us_per_call;
    std::printf("%-6s %10.0f %10.0f %7.2f %-6s %10.1f %10.1f %7.2f %s\n", transport, ours.calls_per_second,
                sdk.calls_per_second, rate_ratio, rate_ratio >= 1 ? "(ok)" : "(MISS)", ours.cpu_us_per_call,
                sdk.cpu_us_per_call, cpu_ratio, cpu_ratio <= 0.5 ? "(ok)" : "(MISS)");
}

int calls_bench(std::string_view only) {
    auto everything = testing::find_everything();
    if (!everything) {
        std::fprintf(stderr, "the reference MCP server is not installed (scripts/install-test-peers)\n");
        return 1;
    }
    framework::Runtime runtime;
    std::printf(
        "%d sequential echo calls, median of %d runs; targets: calls/s ratio >= 1, CPU ratio <= 0.5\n",
        kCalls, kRuns);
    std::printf("%-6s %10s %10s %7s %-6s %10s %10s %7s\n", "", "ours/s", "sdk/s", "ratio", "", "ours us",
                "sdk us", "ratio");
    int failed = 0;
    if (only.empty() || only == "stdio") {
        auto ours = our_runs(runtime, testing::everything_over_stdio(*everything, runtime));
        auto sdk = sdk_runs(*everything, {"stdio", everything->node, everything->script});
        if (ours && sdk)
            print_comparison("stdio", figures(*ours), figures(*sdk));
        else
            ++failed;
    }
    if (only.empty() || only == "http") {
        auto server = testing::EverythingHttp::start(*everything);
        if (!server) {
            std::fprintf(stderr, "the reference server did not start over HTTP\n");
            return 1;
        }
        auto ours = our_runs(runtime, server->server());
        auto sdk = sdk_runs(*everything, {"http", server->address()});
        if (ours && sdk)
            print_comparison("http", figures(*ours), figures(*sdk));
        else
            ++failed;
    }
    return failed ? 1 : 0;
}

void sse_bench() {
    const std::string stream = make_stream();
    std::printf("%-8s %12s %12s %8s\n", "chunk", "decoder MB/s", "floor MB/s", "ratio");
    for (std::size_t chunk : {std::size_t{16}, std::size_t{1024}, std::size_t{64 << 10}}) {
        const double decoder = megabytes_per_second(stream, [&] {
            velmoran::mcp::SseDecoder sse;
            std::size_t events = 0;
            for (std::size_t at = 0; at < stream.size(); at += chunk) {
                sse.push(std::string_view(stream).substr(at, chunk));
                events += sse.take_events().size();
            }
            return events;
        });
        const double floor = megabytes_per_second(stream, [&] {
            std::string text;
            std::size_t from = 0, events = 0;
            for (std::size_t at = 0; at < stream.size(); at += chunk) {
                text.append(stream, at, chunk);
                while (const void* found = memmem(text.data() + from, text.size() - from, "\n\n", 2)) {
                    from = static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 2;
                    ++events;
                }
                // The last byte may begin an event end that the next chunk finishes.
                from = std::max(from, text.empty() ? std::size_t{0} : text.size() - 1);
            }
            return events;
        });
        std::printf("%-8zu %12.1f %12.1f %8.2f\n", chunk, decoder, floor, decoder / floor);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view part = argc > 1 ? argv[1] : "";
    int status = 0;
    if (part.empty() || part == "calls") status = calls_bench(argc > 2 ? argv[2] : "");
    if (part.empty() || part == "sse") sse_bench();
    return status;
}
