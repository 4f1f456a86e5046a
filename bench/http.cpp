// The HTTP client beside a bare libcurl easy loop on the same local peer, in one run:
// - added latency: the peer stamps each chunk with CLOCK_MONOTONIC just before its send; the bare loop
//   reads the clock in its write callback, the client's reader when the chunk comes out of the body;
// - cancel to end: from cancel() until the body has ended, on a transfer whose peer has gone quiet;
// - a 1 GiB body from the peer's memory: CPU seconds of this process per GiB, for both;
// - short answers: the fixed cost of one small request, as a task on the runtime's workers makes it
//   (fetch after fetch, each waiting for the one before), beside performs on one reused easy handle;
//   the median time per request over rounds of eight, and CPU per request.
// Rounds of the two alternate, so load elsewhere on the machine falls on both alike.
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/runtime.h"
#include "http/client.h"
#include "stats.h"
#include "support/peer.h"

namespace {

using namespace velmoran;
using bench::cpu_seconds;

constexpr int kRounds = 3;
constexpr int kStampedChunks = 300;  // per round
constexpr int kChunkGapMs = 2;       // apart, so that no two chunks share a segment
constexpr int kCancelRounds = 300;
constexpr std::size_t kBigBytes = std::size_t{1} << 30;
constexpr std::size_t kBigSend = std::size_t{1} << 20;
constexpr int kShortRounds = 300;
constexpr int kShortPerRound = 8;

std::int64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Each chunk is "S<stamp>\n"; a piece may hold several or part of one.
struct Stamps {
    std::string pending;
    std::vector<std::int64_t> latencies_ns;

    void feed(std::string_view data, std::int64_t now) {
        pending.append(data);
        std::size_t at;
        while ((at = pending.find('\n')) != std::string::npos) {
            if (pending.starts_with('S')) latencies_ns.push_back(now - std::stoll(pending.substr(1, at - 1)));
            pending.erase(0, at + 1);
        }
    }
};

double percentile_us(std::vector<std::int64_t> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return static_cast<double>(values[index]) / 1000.0;
}

std::string stamped_script() {
    std::string chunks;
    for (int i = 0; i < kStampedChunks; ++i)
        chunks += (i ? "," : "") + std::string(R"({"data":"S{mono_ns}\n","delay_ms":)") +
                  std::to_string(kChunkGapMs) + "}";
    return R"({"routes":[{"method":"GET","path":"/stamped","answers":[{"stamp":true,"chunks":[)" + chunks +
           R"(]}]},{"method":"GET","path":"/quiet","answers":[{"chunked":true,"chunks":[{"data":"x"}],
           "stall_after_bytes":1}]},{"method":"GET","path":"/big","answers":[{"big":{"bytes":)" +
           std::to_string(kBigBytes) + R"(,"chunk":)" + std::to_string(kBigSend) +
           R"(}}]},{"method":"GET","path":"/short","answers":[{"body":"{\"ok\":true}"}]}]})";
}

// ---- bare libcurl ----------------------------------------------------------------------------------

struct CurlSink {
    Stamps* stamps = nullptr;
    std::size_t bytes = 0;
};

size_t curl_write(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<CurlSink*>(user);
    const std::int64_t now = mono_ns();
    sink->bytes += size * count;
    if (sink->stamps) sink->stamps->feed(std::string_view(data, size * count), now);
    return size * count;
}

std::size_t curl_get(CURL* easy, const std::string& url, Stamps* stamps) {
    CurlSink sink{stamps};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &curl_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (CURLcode code = curl_easy_perform(easy); code != CURLE_OK)
        std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(code));
    return sink.bytes;
}

// ---- the client --------------------------------------------------------------------------------------

std::size_t client_get(http::Client& client, const std::string& url, Stamps* stamps) {
    http::Request request;
    request.url = url;
    auto transfer = client.open_blocking(request);
    if (!transfer) {
        std::fprintf(stderr, "client: %s\n", transfer.error().detail.c_str());
        return 0;
    }
    std::size_t bytes = 0;
    for (;;) {
        auto item = (*transfer)->body().pop();
        const std::int64_t now = mono_ns();
        auto* chunk = std::get_if<ByteChunk>(&item);
        if (!chunk) break;
        bytes += chunk->bytes.size();
        if (stamps) stamps->feed(chunk->bytes, now);
    }
    return bytes;
}

std::vector<std::int64_t> cancel_to_end(http::Client& client, const std::string& url) {
    std::vector<std::int64_t> spans;
    http::Request request;
    request.url = url;
    for (int i = 0; i < kCancelRounds; ++i) {
        auto transfer = client.open_blocking(request);
        if (!transfer) continue;
        (*transfer)->body().pop();  // the one byte before the silence
        const std::int64_t start = mono_ns();
        (*transfer)->cancel();
        while (std::holds_alternative<ByteChunk>((*transfer)->body().pop())) {
        }
        spans.push_back(mono_ns() - start);
    }
    return spans;
}

// Per request: microseconds of wall time (one per round) and the CPU seconds of all rounds.
struct ShortRuns {
    std::vector<double> per_request_us;
    double cpu = 0;
};

double us_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void bare_short_round(CURL* easy, const std::string& url, ShortRuns& runs) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kShortPerRound; ++i)
        curl_get(easy, url, nullptr);
    runs.per_request_us.push_back(us_since(start) / kShortPerRound);
    runs.cpu += cpu_seconds() - cpu;
}

void client_short_round(framework::Runtime& runtime, http::Client& client, const std::string& url,
                        ShortRuns& runs) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::promise<int> done;
    runtime.spawn([&]() -> boost::asio::awaitable<void> {
        int failed = 0;
        for (int i = 0; i < kShortPerRound; ++i) {
            http::Request request;
            request.url = url;
            auto answer = co_await client.fetch(std::move(request));
            if (!answer || answer->body.empty()) ++failed;
        }
        done.set_value(failed);
    }());
    if (int failed = done.get_future().get())
        std::fprintf(stderr, "client: %d short requests failed\n", failed);
    runs.per_request_us.push_back(us_since(start) / kShortPerRound);
    runs.cpu += cpu_seconds() - cpu;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto peer = testing::Peer::start(stamped_script());
    http::ClientOptions options;
    options.read_silence = std::nullopt;
    options.use_system_proxy = false;
    auto client = *http::Client::create(options);
    CURL* easy = curl_easy_init();

    // First, while both sides and the peer are fresh.
    ShortRuns bare_short, ours_short;
    {
        framework::Runtime runtime;
        for (int round = 0; round < kShortRounds; ++round) {
            bare_short_round(easy, peer->url("/short"), bare_short);
            client_short_round(runtime, *client, peer->url("/short"), ours_short);
        }
        runtime.stop();
    }

    Stamps bare, ours;
    double bare_cpu = 0, ours_cpu = 0;
    for (int round = 0; round < kRounds; ++round) {
        curl_get(easy, peer->url("/stamped"), &bare);
        client_get(*client, peer->url("/stamped"), &ours);
    }
    for (int round = 0; round < 2; ++round) {
        double start = cpu_seconds();
        std::size_t got = curl_get(easy, peer->url("/big"), nullptr);
        bare_cpu += cpu_seconds() - start;
        start = cpu_seconds();
        std::size_t ours_got = client_get(*client, peer->url("/big"), nullptr);
        ours_cpu += cpu_seconds() - start;
        if (got != kBigBytes || ours_got != kBigBytes)
            std::fprintf(stderr, "short body: curl %zu, client %zu\n", got, ours_got);
    }
    auto cancels = cancel_to_end(*client, peer->url("/quiet"));
    curl_easy_cleanup(easy);

    const double bare_median = percentile_us(bare.latencies_ns, 0.5),
                 ours_median = percentile_us(ours.latencies_ns, 0.5);
    const double bare_p99 = percentile_us(bare.latencies_ns, 0.99),
                 ours_p99 = percentile_us(ours.latencies_ns, 0.99);
    std::printf("chunk latency from the peer's send (%zu chunks each)\n", ours.latencies_ns.size());
    std::printf("  bare libcurl   median %8.1f us   p99 %8.1f us\n", bare_median, bare_p99);
    std::printf("  client         median %8.1f us   p99 %8.1f us\n", ours_median, ours_p99);
    std::printf("  added          median %8.1f us   p99 %8.1f us   (targets < 100 us, < 1000 us)\n",
                ours_median - bare_median, ours_p99 - bare_p99);
    std::printf("cancel to end (%zu transfers)   median %8.1f us   p99 %8.1f us   (target p99 < 10000 us)\n",
                cancels.size(), percentile_us(cancels, 0.5), percentile_us(cancels, 0.99));
    const double gib = 2.0;  // two rounds of 1 GiB each
    std::printf("1 GiB body   bare libcurl %.3f CPU s/GiB   client %.3f CPU s/GiB   ratio %.2f\n",
                bare_cpu / gib, ours_cpu / gib, bare_cpu > 0 ? ours_cpu / bare_cpu : 0.0);
    const double requests = kShortRounds * kShortPerRound;
    const double bare_short_us = bench::percentile(bare_short.per_request_us, 0.5),
                 ours_short_us = bench::percentile(ours_short.per_request_us, 0.5);
    std::printf(
        "short answers (%d x %d)   bare libcurl %6.1f us %6.1f CPU us   client %6.1f us %6.1f CPU us"
        "   ratio %.2f\n",
        kShortRounds, kShortPerRound, bare_short_us, bare_short.cpu / requests * 1e6, ours_short_us,
        ours_short.cpu / requests * 1e6, ours_short_us / bare_short_us);
    return 0;
}
