// local_api.cpp: the local API's head path on the headless core. A client on a plain socket posts a
// streamed chat; the bench, as the frontend, answers the request event with a head line and then LINES
// lines through local_api_send, each carrying its index. The client notes when each line's bytes
// arrive; the bench notes when it sent each one (CLOCK_MONOTONIC both). Reported: lines per second
// from the first send to the last line read when the lines go out in a burst, and the per-line latency
// from local_api_send to the read when each waits for the one before.
// The baseline is the same client reading the same lines from a bare socket writer, chunked alike.
//
//     bench_local_api [LINES] [RUNS]     (inside tests/support/with-keyring.sh: the key is stored)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "headless_core.h"
#include "json/value.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using velmoran::bench::HeadlessCore;
using velmoran::bench::percentile;

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the local API");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads until the chunked body ends, noting when each "data: N" line arrives. Chunk-size lines never
// hold "data: ", and each line is one chunk, so scanning the raw bytes finds every line once.
std::vector<std::int64_t> read_lines(int fd, std::size_t lines, std::atomic<std::size_t>* progress) {
    std::vector<std::int64_t> arrived(lines, 0);
    std::string pending;
    std::size_t seen = 0;
    char buffer[1 << 16];
    while (seen < lines) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        const std::int64_t at = now_ns();
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t from = 0;
        for (;;) {
            const auto start = pending.find("data: ", from);
            if (start == std::string::npos) break;
            const auto end = pending.find('\n', start);
            if (end == std::string::npos) break;
            const std::size_t index = std::strtoull(pending.c_str() + start + 6, nullptr, 10);
            if (index < lines && arrived[index] == 0) {
                arrived[index] = at;
                ++seen;
                if (progress) progress->store(seen, std::memory_order_release);
            }
            from = end + 1;
        }
        pending.erase(0, from);
    }
    return arrived;
}

struct Run {
    std::vector<double> latency_us;
    double lines_per_second = 0;
};

Run measure(const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& arrived) {
    Run run;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (arrived[i] == 0) throw std::runtime_error(fmt::format("line {} never arrived", i));
        run.latency_us.push_back(static_cast<double>(arrived[i] - sent[i]) / 1e3);
    }
    run.lines_per_second =
        static_cast<double>(sent.size()) * 1e9 / static_cast<double>(arrived.back() - sent.front());
    return run;
}

std::string piece(std::size_t index) {
    return fmt::format("data: {}\n\n", index);
}

// The request ids the core announces, handed from the capture's watcher to the bench thread.
class Requests {
public:
    void arrived(std::string id) {
        std::lock_guard lock(mutex_);
        ids_.push_back(std::move(id));
        changed_.notify_all();
    }
    std::string next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !ids_.empty(); }))
            throw std::runtime_error("no local-api-request came");
        std::string id = std::move(ids_.front());
        ids_.erase(ids_.begin());
        return id;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> ids_;
};

// A paced run sends each line once the one before it has arrived, so that its latency is the path's
// and not a queue's; a burst sends them as fast as the core takes them, for the rate.
void pace(bool paced, const std::atomic<std::size_t>& progress, std::size_t index) {
    while (paced && progress.load(std::memory_order_acquire) < index)
        std::this_thread::yield();
}

Run through_core(HeadlessCore& core, Requests& requests, std::uint16_t port, const std::string& key,
                 std::size_t lines, bool paced) {
    const int fd = connect_to(port);
    const std::string body = R"({"model":"m","stream":true,"messages":[]})";
    write_all(fd, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                              "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                              "Content-Length: {}\r\n\r\n{}",
                              port, key, body.size(), body));
    std::atomic<std::size_t> progress{0};
    auto reader =
        std::async(std::launch::async, [fd, lines, &progress] { return read_lines(fd, lines, &progress); });
    const std::string id = requests.next();
    const std::string quoted = velmoran::json::to_text(velmoran::json::Value(id));
    core.call("local_api_send", fmt::format(R"({{"id":{},"line":{}}})", quoted,
                                            velmoran::json::to_text(velmoran::json::Value(std::string(
                                                R"({"head":{"status":200,"type":"text/event-stream"}})")))));
    std::vector<std::int64_t> sent(lines);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string line = velmoran::json::to_text(
            velmoran::json::Value(velmoran::json::Object{{"data", velmoran::json::Value(piece(i))}}));
        const std::string payload = fmt::format(R"({{"id":{},"line":{}}})", quoted,
                                                velmoran::json::to_text(velmoran::json::Value(line)));
        pace(paced, progress, i);
        sent[i] = now_ns();
        core.call("local_api_send", payload);
    }
    core.call("local_api_end", fmt::format(R"({{"id":{}}})", quoted));
    auto arrived = reader.get();
    ::close(fd);
    return measure(sent, arrived);
}

// The floor: a thread writing the same chunks to a socket pair, one send per line.
Run bare_socket(std::size_t lines, bool paced) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("socketpair failed");
    std::atomic<std::size_t> progress{0};
    auto reader = std::async(std::launch::async,
                             [fd = pair[1], lines, &progress] { return read_lines(fd, lines, &progress); });
    std::vector<std::int64_t> sent(lines);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string text = piece(i);
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", text.size(), text);
        pace(paced, progress, i);
        sent[i] = now_ns();
        write_all(pair[0], chunk);
    }
    write_all(pair[0], "0\r\n\r\n");
    ::shutdown(pair[0], SHUT_WR);
    auto arrived = reader.get();
    ::close(pair[0]);
    ::close(pair[1]);
    return measure(sent, arrived);
}

void report(std::string_view what, const std::vector<Run>& runs) {
    std::vector<double> latency, rates;
    for (const auto& run : runs) {
        latency.insert(latency.end(), run.latency_us.begin(), run.latency_us.end());
        rates.push_back(run.lines_per_second);
    }
    std::printf("%-34s %9.0f lines/s  latency us: median %.1f p99 %.1f max %.1f\n", std::string(what).c_str(),
                percentile(rates, 0.5), percentile(latency, 0.5), percentile(latency, 0.99),
                percentile(latency, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    try {
        const fs::path data_dir =
            fs::temp_directory_path() / fmt::format("velmoran-bench-local-api-{}", ::getpid());
        fs::create_directories(data_dir);
        std::optional<HeadlessCore> core;
        core.emplace(data_dir);
        Requests requests;
        core->capture().watch(
            [&](const velmoran::framework::CapturedEvent* event, const velmoran::framework::ChannelMessage*) {
                if (!event || event->name != "local-api-request") return;
                auto payload = velmoran::json::parse(event->payload);
                if (!payload || !payload->is_object()) return;
                const auto* id = payload->as_object().find("id");
                if (id && id->is_string()) requests.arrived(std::string(id->as_string()));
            },
            false);

        std::promise<std::string> started;
        core->start("local_api_start", R"({"port":0,"cors":false})",
                    [&](velmoran::framework::Reply reply) { started.set_value(reply.text); });
        const std::string port_text = started.get_future().get();
        const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
        auto key = velmoran::json::parse(core->call("local_api_key", R"({"regenerate":false})"));
        if (!key || !key->is_string()) throw std::runtime_error("local_api_key gave no key");
        const std::string key_text(key->as_string());

        for (const bool paced : {false, true}) {
            std::vector<Run> ours, floor;
            for (int run = 0; run < runs; ++run) {
                floor.push_back(bare_socket(lines, paced));
                ours.push_back(through_core(*core, requests, port, key_text, lines, paced));
            }
            std::printf("%s: %d runs of %zu lines each way, alternating\n",
                        paced ? "paced (a line once the last arrived)" : "burst", runs, lines);
            report("local_api_send to the client", ours);
            report("bare socket writer (floor)", floor);
        }
        core->call("local_api_stop", "{}");
        core.reset();
        fs::remove_all(data_dir);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_local_api: %s\n", error.what());
        return 1;
    }
    return 0;
}
