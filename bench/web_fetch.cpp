// net_fetch through the command handler beside straight-line code in the same binary doing the same
// work: one libcurl easy transfer into one buffer, the same body decoder and the JSON writer. Both get
// the same bodies from the same peer on a documentation address, each fetch on a new connection. Also
// the bare transfer alone, and the bytes allocated per body byte.
//
// Run it inside the network tests' namespace:  tests/netns/run build/bench/bench_web_fetch
// Prints each figure with its target; exits 1 when a target is missed.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "framework/json_text.h"
#include "headless_core.h"
#include "stats.h"
#include "support/peer.h"
#include "web/encoding.h"
#include "web/fetch.h"

namespace {

std::atomic<std::uint64_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocated.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLarge = 8u << 20;
constexpr std::size_t kSmall = 1024;
constexpr int kLargeRounds = 15;
constexpr int kSmallRounds = 300;

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The straight-line reference: a new easy handle (so a new connection) per fetch, the body into one
// buffer, then what the command does with it.
std::string reference_fetch(const std::string& url, std::size_t size, bool decode_and_write) {
    CURL* easy = curl_easy_init();
    std::string body;
    body.reserve(size);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velmoran (desktop assistant)");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // The app's client reads in pieces of this size too; libcurl's default is 16 KiB.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("the reference transfer failed");
    char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    const std::string content_type = type ? type : "";
    curl_easy_cleanup(easy);
    if (!decode_and_write) return body;
    web::FetchResult result;
    result.url = url;
    result.status = 200;
    result.contentType = content_type;
    result.text = web::decode_body(std::move(body), content_type);
    return framework::to_json_text(result);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    std::vector<double> command, reference, bare;
    double command_bytes_per_byte = 0, reference_bytes_per_byte = 0;
};

Figures measure(bench::HeadlessCore& core, const std::string& url, std::size_t size, int rounds) {
    Figures figures;
    const std::string payload = R"({"url":")" + url + R"(","options":{"maxBytes":8388608}})";
    for (int i = 0; i < rounds; ++i) {
        const std::uint64_t before = g_allocated.load();
        auto start = Clock::now();
        std::promise<framework::Reply> replied;
        core.start("net_fetch", payload,
                   [&](framework::Reply reply) { replied.set_value(std::move(reply)); });
        auto reply = replied.get_future().get();
        figures.command.push_back(seconds_since(start));
        if (reply.kind == framework::Reply::Kind::Error)
            throw std::runtime_error("net_fetch failed: " + reply.text);
        if (reply.text.size() < size) throw std::runtime_error("net_fetch gave less than the whole body");
        figures.command_bytes_per_byte += double(g_allocated.load() - before) / double(size) / rounds;

        const std::uint64_t reference_before = g_allocated.load();
        start = Clock::now();
        if (reference_fetch(url, size, true).size() < size)
            throw std::runtime_error("the reference got less");
        figures.reference.push_back(seconds_since(start));
        figures.reference_bytes_per_byte +=
            double(g_allocated.load() - reference_before) / double(size) / rounds;

        start = Clock::now();
        reference_fetch(url, size, false);
        figures.bare.push_back(seconds_since(start));
    }
    return figures;
}

}  // namespace

int main() {
    if (!std::getenv("VELMORAN_NETNS")) {
        std::fprintf(stderr, "run it inside tests/netns/run\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Every answer closes its connection, so each fetch on either side connects anew.
    auto peer = testing::Peer::start(R"({"routes":[
        {"path":"/large","answers":[{"headers":[["Content-Type","text/plain; charset=utf-8"],["Connection","close"]],
                                     "big":{"bytes":8388608,"chunk":262144}}]},
        {"path":"/small","answers":[{"headers":[["Content-Type","text/html"],["Connection","close"]],
                                     "big":{"bytes":1024,"chunk":1024}}]}]})",
                                     [] {
                                         testing::PeerOptions options;
                                         options.bind = "203.0.113.10";
                                         options.port = 80;
                                         return options;
                                     }());
    const auto folder =
        std::filesystem::temp_directory_path() / ("velmoran-bench-web-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    int missed = 0;
    {
        bench::HeadlessCore core(folder);
        measure(core, "http://news.example/small", kSmall, 5);  // warm both sides up

        auto large = measure(core, "http://news.example/large", kLarge, kLargeRounds);
        const double command = bench::percentile(large.command, 0.5),
                     reference = bench::percentile(large.reference, 0.5);
        const double ratio = command / reference;
        std::printf(
            "8 MiB: net_fetch %.2f ms, reference %.2f ms (bare transfer %.2f ms): %.2fx (target <= 1.25x)\n",
            command * 1e3, reference * 1e3, bench::percentile(large.bare, 0.5) * 1e3, ratio);
        std::printf("8 MiB: allocated %.2f bytes per body byte, reference %.2f (target <= 3)\n",
                    large.command_bytes_per_byte, large.reference_bytes_per_byte);
        missed += ratio > 1.25;
        missed += large.command_bytes_per_byte > 3;

        auto small = measure(core, "http://news.example/small", kSmall, kSmallRounds);
        const double small_command = bench::percentile(small.command, 0.5);
        const double small_reference = bench::percentile(small.reference, 0.5);
        std::printf(
            "1 KiB: net_fetch %.0f us, reference %.0f us (bare transfer %.0f us): +%.0f us (target <= +300 "
            "us)\n",
            small_command * 1e6, small_reference * 1e6, bench::percentile(small.bare, 0.5) * 1e6,
            (small_command - small_reference) * 1e6);
        missed += small_command - small_reference > 300e-6;
    }
    std::filesystem::remove_all(folder);
    curl_global_cleanup();
    return missed ? 1 : 0;
}
