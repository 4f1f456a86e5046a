// The gate's accept loop when its descriptors run out: a gate host process (helpers/gate_host.cpp) on
// a manual clock, with a few descriptors left, which this test uses up with connections. The loop must
// pause between failed accepts instead of spinning, and serve again once connections close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gate/gate.h"

namespace velmoran::gate {
namespace {

// The host process with a pipe to its standard input and one from its standard output.
class Host {
public:
    Host() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(VELMORAN_GATE_HOST, VELMORAN_GATE_HOST, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        std::istringstream first(line());
        std::string port_word, spare_word;
        first >> port_word >> port_ >> spare_word >> spare_;
        if (port_word != "PORT" || spare_ <= 0) throw std::runtime_error("the gate host did not start");
    }
    ~Host() {
        ::close(to_);
        ::close(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    std::string ask(const std::string& command) {
        const std::string text = command + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the gate host is gone");
        return line();
    }
    int port() const { return port_; }
    int spare() const { return spare_; }

private:
    std::string line() {
        std::string out;
        char c;
        while (::read(from_, &c, 1) == 1 && c != '\n') out += c;
        return out;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int port_ = 0, spare_ = 0;
};

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the gate");
    return fd;
}

// Everything until the gate closes, or what came within 20 s.
std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return out + "<no end>";
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Under UBSan the first check of each polymorphic type looks the object's memory over through a pipe;
// in a host out of descriptors that pipe cannot open, and the check reports a fault that is not there.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORAN_SANITIZED 1
#endif
#endif

TEST(GateAccept, PausesBetweenFailedAcceptsAndServesOnceDescriptorsAreBack) {
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "the sanitizers' own checks need the descriptors this test takes from the gate";
#endif
    ::signal(SIGPIPE, SIG_IGN);
    Host host;
    // More connections than the host has descriptors: the kernel completes them all, the gate can
    // accept only `spare` of them, and those wait for a head on the still clock.
    std::vector<int> clients;
    for (int i = 0; i < host.spare() + 4; ++i) clients.push_back(connect_to(host.port()));

    EXPECT_EQ(host.ask("wait 1"), "failed 1");
    // The clock stands still, so a paused loop makes no further attempt; one that spun would.
    EXPECT_EQ(host.ask("failed"), "failed 1");
    EXPECT_EQ(host.ask("advance 49"), "ok");
    EXPECT_EQ(host.ask("failed"), "failed 1");
    EXPECT_EQ(host.ask("advance 1"), "ok");
    EXPECT_EQ(host.ask("wait 2"), "failed 2");
    EXPECT_EQ(host.ask("advance 50"), "ok");
    EXPECT_EQ(host.ask("wait 3"), "failed 3");
    EXPECT_EQ(host.ask("failed"), "failed 3");

    for (int fd : clients) ::close(fd);
    EXPECT_EQ(host.ask("settle"), "ok");
    EXPECT_EQ(host.ask("advance 50"), "ok");

    const int client = connect_to(host.port());
    const std::string origin_form = "GET /index.html HTTP/1.1\r\nHost: news.example\r\n\r\n";
    ASSERT_EQ(::write(client, origin_form.data(), origin_form.size()), static_cast<ssize_t>(origin_form.size()));
    EXPECT_EQ(read_to_end(client), kRefusal);
    ::close(client);
    EXPECT_EQ(host.ask("failed"), "failed 3");
}

}  // namespace
}  // namespace velmoran::gate
