// The gate beside tinyproxy doing the same work in the same run, both as processes of their own in front
// of one upstream on a documentation address, with direct curl for scale:
//   - a 1 GiB download with `curl -p -x` (a CONNECT tunnel), throughput;
//   - connecting to the proxy until its 200 answer for an IP target, beside a bare TCP connect;
//   - 100 parallel 10 MiB tunnels, aggregate throughput;
//   - the proxy's RSS growth with 100 open tunnels.
//
// Run it inside the network tests' namespace:  tests/netns/run build/bench/bench_gate
// Prints each figure with its target; exits 1 when a target is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/runtime.h"
#include "gate/gate.h"
#include "stats.h"
#include "web/address.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kUpstream = "203.0.113.10";
constexpr std::uint16_t kUpstreamPort = 9000;
constexpr std::size_t kDownload = 1ull << 30;
constexpr std::size_t kTunnelBytes = 10u << 20;
constexpr int kTunnels = 100;
constexpr int kLatencyRounds = 400;
constexpr int kDownloadRounds = 3;

[[noreturn]] void die(const std::string& what) {
    std::cerr << "bench_gate: " << what << "\n";
    std::exit(2);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads up to and including the first blank line; what came after it stays in `rest`.
std::string read_head(int fd, std::string& rest) {
    std::string buffer;
    char piece[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) throw std::runtime_error("the connection ended before a head");
        buffer.append(piece, static_cast<std::size_t>(n));
        if (const auto at = buffer.find("\r\n\r\n"); at != std::string::npos) {
            rest = buffer.substr(at + 4);
            return buffer.substr(0, at + 4);
        }
    }
}

int tcp_connect(const char* address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error(std::string("cannot connect to ") + address);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---- the upstream ----

// "GET /<n> ..." gets a 200 with n bytes of body; then the connection is read to its end and closed.
// Anything else (a bare connect that sends nothing) is just closed at its end.
void serve_upstream_connection(int fd) {
    static const std::string block(256 * 1024, 'v');
    try {
        std::string rest;
        const std::string head = read_head(fd, rest);
        std::size_t size = 0;
        if (head.starts_with("GET /")) size = std::stoull(head.substr(5));
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        while (size > 0) {
            const std::size_t n = std::min(size, block.size());
            send_all(fd, std::string_view(block).substr(0, n));
            size -= n;
        }
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    } catch (...) {
    }
    ::close(fd);
}

void run_upstream(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve_upstream_connection, fd).detach();
    }
}

int listen_upstream() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kUpstreamPort);
    ::inet_pton(AF_INET, kUpstream, &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1024) != 0)
        die("cannot listen on 203.0.113.10 (run it through tests/netns/run)");
    return fd;
}

// ---- the two proxies, each a child process ----

struct Proxy {
    std::string name;
    pid_t pid = -1;
    std::uint16_t port = 0;
    int control = -1;  // the gate's standard input: its end ends the gate
};

// The gate as the app runs it: the runtime's own workers, the system's resolver, the real clock.
int serve_gate() {
    framework::Runtime runtime;
    auto bound = gate::start(runtime, gate::Settings{web::system_resolver(runtime)});
    if (!bound) {
        std::cerr << bound.error().message << "\n";
        return 1;
    }
    std::printf("%u\n", bound->port);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    runtime.stop();
    return 0;
}

Proxy start_gate(const char* self) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    Proxy proxy{"the gate"};
    proxy.pid = ::fork();
    if (proxy.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(self, self, "--serve", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    proxy.control = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) die("the gate did not start");
    proxy.port = static_cast<std::uint16_t>(std::stoi(line));
    return proxy;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(fd);
    return ntohs(at.sin_port);
}

// tinyproxy in the foreground, allowed to tunnel to the upstream's port, for as many clients as we open.
Proxy start_tinyproxy(const fs::path& dir) {
    Proxy proxy{"tinyproxy"};
    proxy.port = free_port();
    const fs::path config = dir / "tinyproxy.conf";
    std::ofstream(config) << "Port " << proxy.port << "\n"
                          << "Listen 127.0.0.1\n"
                          << "Timeout 600\n"
                          << "MaxClients " << 2 * kTunnels << "\n"
                          << "Allow 127.0.0.1\n"
                          << "ConnectPort " << kUpstreamPort << "\n"
                          << "LogLevel Critical\n"
                          << "DisableViaHeader Yes\n";
    proxy.pid = ::fork();
    if (proxy.pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        try {
            ::close(tcp_connect("127.0.0.1", proxy.port));
            return proxy;
        } catch (...) {
        }
        int status = 0;
        if (::waitpid(proxy.pid, &status, WNOHANG) == proxy.pid) die("tinyproxy did not start (is it installed?)");
        if (Clock::now() > until) die("tinyproxy did not start listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop(Proxy& proxy) {
    if (proxy.control >= 0) ::close(proxy.control);
    else ::kill(proxy.pid, SIGTERM);
    int status = 0;
    ::waitpid(proxy.pid, &status, 0);
}

// The resident set of a process and of the processes it forked, in KiB.
long rss_kib(pid_t pid) {
    long total = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) total += std::stol(line.substr(6));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) total += rss_kib(child);
    }
    return total;
}

// ---- the work ----

// A tunnel to the upstream through a proxy: connected, its 200 answer read. Throws on anything else.
int open_tunnel(const Proxy& proxy) {
    const int fd = tcp_connect("127.0.0.1", proxy.port);
    send_all(fd, std::string("CONNECT ") + kUpstream + ":" + std::to_string(kUpstreamPort) + " HTTP/1.1\r\nHost: " +
                     kUpstream + ":" + std::to_string(kUpstreamPort) + "\r\n\r\n");
    std::string rest;
    const std::string answer = read_head(fd, rest);
    if (answer.find(" 200 ") == std::string::npos || !rest.empty())
        throw std::runtime_error(proxy.name + " answered " + answer);
    return fd;
}

// Asks the upstream for `size` bytes on a tunnel and reads them all.
void fetch(int fd, std::size_t size) {
    send_all(fd, "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string rest;
    read_head(fd, rest);
    std::size_t got = rest.size();
    std::vector<char> buffer(256 * 1024);
    while (got < size) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) throw std::runtime_error("the tunnel ended early");
        got += static_cast<std::size_t>(n);
    }
    if (got != size) throw std::runtime_error("the tunnel gave too much");
}

// curl's reported download speed in bytes per second; direct when `proxy` is null.
double curl_download(const Proxy* proxy) {
    const std::string url = std::string("http://") + kUpstream + ":" + std::to_string(kUpstreamPort) + "/" +
                            std::to_string(kDownload);
    std::string command = "curl -s -f -o /dev/null -w '%{speed_download} %{size_download}' ";
    command += proxy ? "-p -x http://127.0.0.1:" + std::to_string(proxy->port) + " " : "--noproxy '*' ";
    command += url;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) die("cannot run curl");
    double speed = 0, size = 0;
    const int read = std::fscanf(pipe, "%lf %lf", &speed, &size);
    if (::pclose(pipe) != 0 || read != 2 || size != static_cast<double>(kDownload))
        die("curl did not download the whole body" + std::string(proxy ? " through " + proxy->name : ""));
    return speed;
}

double median_of(std::vector<double> values) {
    return bench::percentile(std::move(values), 0.5);
}

// Microseconds from the start of the connect to the proxy to the end of its 200 answer.
double tunnel_open_us(const Proxy& proxy) {
    const auto start = Clock::now();
    const int fd = open_tunnel(proxy);
    const double us = seconds_since(start) * 1e6;
    ::close(fd);
    return us;
}

double bare_connect_us() {
    const auto start = Clock::now();
    const int fd = tcp_connect(kUpstream, kUpstreamPort);
    const double us = seconds_since(start) * 1e6;
    ::close(fd);
    return us;
}

// A request straight to the upstream, connect to answer: what waking another process costs on this
// machine now, for scale.
double direct_answer_us() {
    const auto start = Clock::now();
    const int fd = tcp_connect(kUpstream, kUpstreamPort);
    send_all(fd, "GET /0 HTTP/1.1\r\n\r\n");
    std::string rest;
    read_head(fd, rest);
    const double us = seconds_since(start) * 1e6;
    ::close(fd);
    return us;
}

// Bytes per second over all tunnels, from the first connect to the last byte.
double parallel_tunnels(const Proxy& proxy) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < kTunnels; ++i)
        threads.emplace_back([&] {
            try {
                const int fd = open_tunnel(proxy);
                fetch(fd, kTunnelBytes);
                ::close(fd);
            } catch (const std::exception& e) {
                if (failed.fetch_add(1) == 0) std::cerr << e.what() << "\n";
            }
        });
    for (auto& thread : threads) thread.join();
    const double elapsed = seconds_since(start);
    if (failed) die(std::to_string(failed.load()) + " tunnels through " + proxy.name + " failed");
    return static_cast<double>(kTunnels) * static_cast<double>(kTunnelBytes) / elapsed;
}

// KiB the proxy grows by while 100 tunnels are open, each having carried a small answer.
long rss_growth_kib(const Proxy& proxy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = rss_kib(proxy.pid);
    std::vector<int> open;
    for (int i = 0; i < kTunnels; ++i) {
        open.push_back(open_tunnel(proxy));
        fetch(open.back(), 16 * 1024);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long during = rss_kib(proxy.pid);
    for (int fd : open) ::close(fd);
    return during - before;
}

bool g_missed = false;

void target(bool met, const std::string& text) {
    std::printf("  %s %s\n", met ? "met:   " : "MISSED:", text.c_str());
    g_missed |= !met;
}

std::string fixed(double value, int digits = 1) {
    char out[64];
    std::snprintf(out, sizeof out, "%.*f", digits, value);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--serve") return serve_gate();
    ::signal(SIGPIPE, SIG_IGN);
    if (!std::getenv("VELMORAN_NETNS")) die("run it inside the network tests' namespace: tests/netns/run " + std::string(argv[0]));

    const int upstream = listen_upstream();
    std::thread(run_upstream, upstream).detach();

    const fs::path dir = fs::temp_directory_path() / ("bench_gate." + std::to_string(::getpid()));
    fs::create_directories(dir);
    Proxy gate = start_gate("/proc/self/exe");
    Proxy tiny = start_tinyproxy(dir);
    const Proxy* proxies[] = {&gate, &tiny};

    // Warm both up (and check they tunnel) before anything is measured.
    for (const Proxy* proxy : proxies) {
        const int fd = open_tunnel(*proxy);
        fetch(fd, 1 << 20);
        ::close(fd);
    }

    std::printf("1 GiB download with curl -p -x (median of %d):\n", kDownloadRounds);
    std::vector<double> direct, through_gate, through_tiny;
    for (int round = 0; round < kDownloadRounds; ++round) {
        direct.push_back(curl_download(nullptr));
        through_gate.push_back(curl_download(&gate));
        through_tiny.push_back(curl_download(&tiny));
    }
    const double mib = 1024.0 * 1024.0;
    std::printf("  direct %s MiB/s, the gate %s MiB/s, tinyproxy %s MiB/s\n", fixed(median_of(direct) / mib).c_str(),
                fixed(median_of(through_gate) / mib).c_str(), fixed(median_of(through_tiny) / mib).c_str());
    target(median_of(through_gate) >= 0.9 * median_of(through_tiny),
           "the gate's throughput >= 0.9x tinyproxy's (" +
               fixed(median_of(through_gate) / median_of(through_tiny), 2) + "x)");

    std::printf("connect to the 200 answer for an IP target (median of %d):\n", kLatencyRounds);
    std::vector<double> bare, direct_answer, open_gate, open_tiny;
    for (int round = 0; round < kLatencyRounds; ++round) {
        bare.push_back(bare_connect_us());
        direct_answer.push_back(direct_answer_us());
        open_gate.push_back(tunnel_open_us(gate));
        open_tiny.push_back(tunnel_open_us(tiny));
    }
    const double bare_us = median_of(bare), gate_us = median_of(open_gate), tiny_us = median_of(open_tiny);
    std::printf("  bare TCP connect %s us, the gate %s us (p90 %s), tinyproxy %s us (p90 %s)\n", fixed(bare_us).c_str(),
                fixed(gate_us).c_str(), fixed(bench::percentile(open_gate, 0.9)).c_str(), fixed(tiny_us).c_str(),
                fixed(bench::percentile(open_tiny, 0.9)).c_str());
    std::printf("  for scale: a request straight to the upstream, connect to answer, %s us\n",
                fixed(median_of(direct_answer)).c_str());
    target(gate_us <= tiny_us, "the gate's median <= tinyproxy's");
    target(gate_us < bare_us + 200, "the gate's median < a bare connect's + 200 us (+" + fixed(gate_us - bare_us) + " us)");

    std::printf("%d parallel 10 MiB tunnels, aggregate:\n", kTunnels);
    const double aggregate_gate = parallel_tunnels(gate);
    const double aggregate_tiny = parallel_tunnels(tiny);
    std::printf("  the gate %s MiB/s, tinyproxy %s MiB/s\n", fixed(aggregate_gate / mib).c_str(),
                fixed(aggregate_tiny / mib).c_str());
    target(aggregate_gate >= 0.9 * aggregate_tiny,
           "the gate's aggregate >= 0.9x tinyproxy's (" + fixed(aggregate_gate / aggregate_tiny, 2) + "x)");

    std::printf("RSS growth with %d open tunnels:\n", kTunnels);
    const long growth_gate = rss_growth_kib(gate);
    const long growth_tiny = rss_growth_kib(tiny);
    std::printf("  the gate %s MiB, tinyproxy %s MiB\n", fixed(growth_gate / 1024.0, 2).c_str(),
                fixed(growth_tiny / 1024.0, 2).c_str());
    target(growth_gate < 8 * 1024, "the gate's growth < 8 MiB");

    stop(gate);
    stop(tiny);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return g_missed ? 1 : 0;
}
