// The gate's accept loop when its descriptors run out: a gate host process (helpers/gate_host.cpp) on
// a manual clock, with a few descriptors left, which this test uses up with connections. The loop must
// pause between failed accepts instead of spinning, and serve again once connections close.
#include <fcntl.h>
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
#include "gate/helpers/loopback.h"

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
        while (::read(from_, &c, 1) == 1 && c != '\n')
            out += c;
        return out;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int port_ = 0, spare_ = 0;
};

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
    for (int i = 0; i < host.spare() + 4; ++i)
        clients.push_back(test::connect_loopback(static_cast<std::uint16_t>(host.port())));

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

    for (int fd : clients)
        ::close(fd);
    EXPECT_EQ(host.ask("settle"), "ok");
    EXPECT_EQ(host.ask("advance 50"), "ok");

    const int client = test::connect_loopback(static_cast<std::uint16_t>(host.port()));
    const std::string origin_form = "GET /index.html HTTP/1.1\r\nHost: news.example\r\n\r\n";
    ASSERT_EQ(::write(client, origin_form.data(), origin_form.size()),
              static_cast<ssize_t>(origin_form.size()));
    EXPECT_EQ(test::read_to_end(client), kRefusal);
    ::close(client);
    EXPECT_EQ(host.ask("failed"), "failed 3");
}

}  // namespace
}  // namespace velmoran::gate
