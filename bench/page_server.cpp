// The page check's file server beside a bare blocking loop in this binary (accept, read the head, open,
// read, write, close) serving the same folder, and `python3 -m http.server` for scale: 500 small files
// fetched one connection each, then one 50 MiB file, by the same blocking client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/runtime.h"
#include "http/listen.h"
#include "projects/page_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace velmoran;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSmallFiles = 500;
constexpr std::size_t kSmallBytes = 2048;
// 50 × 1024 × 1024, the 50 MiB that report() prints in its heading.
constexpr std::size_t kBigBytes = 52'428'800;

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    return fd;
}

// One GET on a new connection; gives the bytes of the whole answer.
std::size_t fetch(int port, const std::string& target) {
    const int fd = connect_to(port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send");
    // Kept across calls so that its 1 MiB allocation and fill are paid once per thread and not
    // timed with every fetch. Each recv overwrites the last one's bytes, as only their number
    // matters.
    static thread_local std::string buffer(1 << 20, '\0');
    std::size_t total = 0;
    // The server's close marks the end of the answer; Content-Length is not read. A server that
    // held the connection open would keep this loop waiting.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

struct Figures {
    double small_ms;
    double big_ms;
};

// Times the two phases apart, one fetch after another. The byte counts include the response head,
// so the checks are lower bounds: a 2048-byte file must come to at least 2048, and a short error
// answer throws instead of passing as a fast one.
Figures run_client(int port) {
    const auto start = Clock::now();
    for (int i = 0; i < kSmallFiles; ++i)
        if (fetch(port, "/f" + std::to_string(i) + ".txt") < kSmallBytes)
            throw std::runtime_error("short answer");
    const auto small_done = Clock::now();
    if (fetch(port, "/big.bin") < kBigBytes) throw std::runtime_error("short big answer");
    const auto end = Clock::now();
    return {std::chrono::duration<double, std::milli>(small_done - start).count(),
            std::chrono::duration<double, std::milli>(end - small_done).count()};
}

// The reference: one thread, blocking calls, nothing but what serving a file needs.
void bare_loop(int listener, fs::path folder) {
    std::string head(4096, '\0');
    for (;;) {
        // Connections are served one at a time, the next ones waiting in the listen backlog. A
        // failed accept is the only way out of the loop, and main uses that to end the thread.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = ::recv(fd, head.data() + got, head.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            // Searches everything received so far, since the blank line that ends the head may be
            // split between two reads.
            if (std::string_view(head.data(), got).find("\r\n\r\n") != std::string_view::npos) break;
        }
        const std::string_view line(head.data(), got);
        // For "GET /f7.txt HTTP/1.1" the spaces are at 3 and 11, so the path is the 7 characters
        // from 4, "/f7.txt".
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        const std::string path = std::string(line.substr(first + 1, second - first - 1));
        // The leading slash has to go: joining a folder with an absolute path would drop the
        // folder and give "/f7.txt" itself.
        std::ifstream in(folder / path.substr(1), std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < answer.size()) {
            // send may take only part of a large answer, so each pass goes on from what was sent.
            // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE
            // that would end the process.
            const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

void report(const char* name, const Figures& f) {
    std::printf("%-24s %4d small files %8.1f ms (%6.1f us each)   50 MiB %8.1f ms\n", name, kSmallFiles,
                f.small_ms, f.small_ms * 1000 / kSmallFiles, f.big_ms);
}

}  // namespace

int main() {
    testing::TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    for (int i = 0; i < kSmallFiles; ++i)
        std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
            << std::string(kSmallBytes, 'x');
    {
        // The inner scope closes the stream, so all 50 MiB are flushed before a server reads the
        // file.
        std::ofstream big(folder / "big.bin", std::ios::binary);
        big << std::string(kBigBytes, 'b');
    }

    // Ours.
    framework::Runtime runtime;
    boost::asio::ip::tcp::acceptor listener(runtime.executor());
    if (http::listen_on(listener, {boost::asio::ip::address_v4::loopback(), 0})) return 1;
    // Port 0 let the system choose, so the real port is read here, before the listener is moved
    // into the server.
    const int ours_port = listener.local_endpoint().port();
    auto server =
        runtime.spawn_abortable(project_apps::page_server_accept(runtime, std::move(listener), folder));

    // The bare loop.
    const int bare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(bare, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(bare, 128);
    // The zero sin_port made bind pick a free port; getsockname writes it back into the same
    // struct.
    socklen_t size = sizeof at;
    ::getsockname(bare, reinterpret_cast<sockaddr*>(&at), &size);
    const int bare_port = ntohs(at.sin_port);
    std::thread bare_thread(bare_loop, bare, folder);

    // Warm both (page cache, first connections), then take turns three times and keep the best of each.
    run_client(ours_port);
    run_client(bare_port);
    // Larger than any real time, so the first round always replaces it.
    Figures best_ours{1e18, 1e18}, best_bare{1e18, 1e18};
    for (int round = 0; round < 3; ++round) {
        const Figures o = run_client(ours_port);
        const Figures b = run_client(bare_port);
        // The small and big minima are taken separately and may come from different rounds.
        best_ours = {std::min(best_ours.small_ms, o.small_ms), std::min(best_ours.big_ms, o.big_ms)};
        best_bare = {std::min(best_bare.small_ms, b.small_ms), std::min(best_bare.big_ms, b.big_ms)};
    }
    report("page server", best_ours);
    report("bare blocking loop", best_bare);
    // Above 1 the page server is the slower one. The target is only printed and does not change
    // the exit code.
    std::printf("ratio small %.2f (target <= 2), big %.2f\n", best_ours.small_ms / best_bare.small_ms,
                best_ours.big_ms / best_bare.big_ms);

    // python3 -m http.server, for scale; started and ended by its own pid.
    int out[2];
    // O_CLOEXEC closes both pipe ends at exec, while the dup2 copy on descriptor 1 lacks the flag
    // and stays open as the child's output.
    if (::pipe2(out, O_CLOEXEC) == 0) {
        const std::string dir_arg = folder.string();
        const char* argv[] = {"/usr/bin/python3", "-u",        "-m",          "http.server",   "0",
                              "--bind",           "127.0.0.1", "--directory", dir_arg.c_str(), nullptr};
        // Other threads are running, so the child makes only plain system calls before execv.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string seen;
        char chunk[256];
        int port = 0;
        while (port == 0) {
            // The parent has closed its own write end, so a child that exits early gives 0 here
            // instead of a wait without end.
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
            // "port " is 5 characters, hence the offset. The space after the number must have
            // arrived too, or a read ending in "port 80" of "port 8000 " would give 80.
            if (auto at_port = seen.find("port ");
                at_port != std::string::npos && seen.find(' ', at_port + 5) != std::string::npos)
                port = std::atoi(seen.c_str() + at_port + 5);
        }
        if (port) report("python3 -m http.server", run_client(port));
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
    }

    server.abort();
    ::shutdown(bare, SHUT_RDWR);
    ::close(bare);
    // On Linux, shutdown on the listening socket wakes the blocked accept4 with an error, so
    // bare_loop returns and the join can finish.
    bare_thread.join();
    runtime.stop();
    return 0;
}
