// The MCP event-stream decoder beside the floor of any such decoder: appending each chunk and looking
// for "\n\n" from where the last search stopped. One 16 MiB stream (10,000 small events, then one huge
// one) cut into 16 B, 1 KiB and 64 KiB chunks; MB/s as the median of 5 runs, and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/sse.h"
#include "stats.h"

namespace {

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

}  // namespace

int main() {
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
