// The gate against peers on the network tests' namespace (tests/netns/run): the documentation
// addresses 203.0.113.10-19 and 2001:db8::10-19 are public by our address rules and the hosts file
// names them, so every check and lookup runs as it does for a user and nothing leaves the machine.
// The clients are raw sockets, so what the gate writes is seen byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/runtime.h"
#include "gate/gate.h"
#include "gate/helpers/loopback.h"
#include "support/peer.h"
#include "web/address.h"

namespace velmoran::gate {
namespace {

using testing::Peer;
using testing::PeerOptions;
using namespace std::chrono_literals;

// Milliseconds for one wait, not for a whole test: Client::read gives each poll a fresh 20 s, so a
// slow but steady stream can take longer in total.
constexpr int kWaitMs = 20000;

// The script is JSON telling the peer how to behave. The caller owns the returned peer, and tests
// hold it in a local so that it is still there when the gate connects and when its records are
// read.
std::unique_ptr<Peer> peer(std::string_view script, std::string address, std::uint16_t port) {
    PeerOptions options;
    options.bind = std::move(address);
    options.port = port;
    return Peer::start(script, std::move(options));
}

// Whatever reaches this peer comes back, so a client can check through the gate alone what arrived
// upstream.
constexpr std::string_view kEcho = R"({"raw":{"echo":true}})";

// A client connection to the gate, with blocking reads bounded in time.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the gate");
        // Without this a small second write could be held back until the first is acknowledged;
        // tests that send a head or body in pieces want each piece to leave at once.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A blocking send may still take only part of the bytes, so the rest is offered again until
    // none is left. A connection the gate has closed shows up as an exception, not as SIGPIPE.
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("cannot write to the gate");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Ends only our writing. The gate sees end of stream while answers can still be read, which
    // the half-close tests depend on.
    void shut() const { ::shutdown(fd_, SHUT_WR); }

    // Exactly n bytes, or fewer when the gate closed or went silent first.
    std::string read(std::size_t n) const {
        std::string out;
        char buffer[8192];
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) break;
            // Never asks for more than is still missing, so bytes beyond n stay in the socket for
            // the next call. With "early" right behind the tunnel answer, read(kTunnelOpen.size())
            // leaves all five for read(5).
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Everything until the gate closes; "<no end>" appended when it did not close in time.
    std::string read_to_end() const { return test::read_to_end(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A connection straight to a peer on its documentation address.
int connect_direct(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        throw std::runtime_error("cannot connect to " + address);
    return fd;
}

// How many connections a recording raw peer had accepted before this probe of ours: the probe's
// serial number less one. Serial numbers follow the order of accepts, so nothing the gate opened
// earlier can hide behind the probe.
std::uint64_t connections_before_probe(const Peer& watched, const std::string& address) {
    // The peer must be a recording one, and one probe per peer is the limit: a second would leave
    // two entries with the same bytes, and the search below returns at the first it meets.
    const int fd = connect_direct(address, watched.port());
    ::send(fd, "probe", 5, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char sink[64];
    // Reads until the peer closes or the connection fails; what it sends does not matter here.
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
    // The record is looked at repeatedly, since the entry need not be there the moment the
    // connection ends. If the gate never connected, the probe has serial 1 and the result is 0;
    // after one connection by the gate it has serial 2 and the result is 1.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& [serial, bytes] : watched.raw_received())
            if (bytes == "probe") return serial - 1;
        std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error("the probe never reached the peer");
}

// Keeps the bytes of each connection under its serial number, for raw_received() and
// connections_before_probe().
constexpr std::string_view kRecord = R"({"raw":{"record":true}})";

// Each test gets a fresh fixture and so a runtime of its own. As a member, the runtime outlives
// the peers and clients that are locals of the test body.
class GateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so outside the namespace no test tries
        // to bind or reach the documentation addresses.
        if (!std::getenv("VELMORAN_NETNS")) GTEST_SKIP() << "runs only inside tests/netns/run";
        ::signal(SIGPIPE, SIG_IGN);
    }

    // A gate on this test's runtime, looking names up with `resolver` (the system's by default).
    std::uint16_t gate(std::shared_ptr<web::Resolver> resolver = nullptr) {
        // Only the resolver is given; the other settings keep their defaults. A test that must
        // steer the clock cannot use this helper, because the gate started here runs on runtime_.
        Settings settings{resolver ? std::move(resolver) : web::system_resolver(runtime_)};
        auto bound = start(runtime_, std::move(settings));
        if (!bound) throw std::runtime_error(bound.error().message);
        EXPECT_EQ(bound->ip.text(), "127.0.0.1");
        return bound->port;
    }

    framework::Runtime runtime_;
};

// Comparing everything up to the close with kRefusal shows two things at once: the answer is the
// same for each reason, and nothing follows it.
TEST_F(GateTest, RefusesWhatIsNotPublicWithTheSameAnswerAndConnectsNowhere) {
    // Every refused target below that could lead anywhere leads to one of these.
    auto on_443 = peer(kRecord, "203.0.113.10", 443);
    auto on_80 = peer(kRecord, "203.0.113.10", 80);
    const std::uint16_t port = gate();
    struct Case {
        const char* name;
        std::string head;
    };
    // Several cases differ from a good request in one point. The credentials case names the same
    // host as working requests elsewhere; mixed.example has a public answer, yet its private one
    // is enough to refuse; the localhost forward carries a harmless Host header, so the target
    // must decide; 99999 is above the highest port, 65535. The last address is public, so there
    // the refusal comes from the failed connect.
    const Case cases[] = {
        {"this computer", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"},
        {"this computer over IPv6", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n"},
        {"a private network", "CONNECT 192.168.1.1:443 HTTP/1.1\r\n\r\n"},
        {"credentials", "CONNECT user:pw@news.example:443 HTTP/1.1\r\n\r\n"},
        {"one public and one private answer", "CONNECT mixed.example:443 HTTP/1.1\r\n\r\n"},
        {"a name that does not resolve", "CONNECT nowhere.invalid:443 HTTP/1.1\r\n\r\n"},
        {"a forward to this computer", "GET http://localhost:80/ HTTP/1.1\r\nHost: news.example\r\n\r\n"},
        {"an https forward", "GET https://news.example/ HTTP/1.1\r\nHost: news.example\r\n\r\n"},
        {"origin form", "GET / HTTP/1.1\r\nHost: news.example\r\n\r\n"},
        {"no version", "GET http://news.example/\r\n\r\n"},
        {"an authority that is no address", "CONNECT news.example:99999 HTTP/1.1\r\n\r\n"},
        {"nobody listening", "CONNECT 203.0.113.14:443 HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.head);
        EXPECT_EQ(client.read_to_end(), kRefusal);
    }
    // Probed only after each client has seen its connection close, so the count covers all the
    // cases together.
    EXPECT_EQ(connections_before_probe(*on_443, "203.0.113.10"), 0u);
    EXPECT_EQ(connections_before_probe(*on_80, "203.0.113.10"), 0u);
}

TEST_F(GateTest, TunnelsToTheVettedAddressAndEchoesBothWays) {
    auto echo = peer(kEcho, "203.0.113.10", 443);
    const std::uint16_t port = gate();
    // The method is matched without regard to case, so all three spellings must open a tunnel.
    for (std::string_view method : {"CONNECT", "connect", "CoNnEcT"}) {
        SCOPED_TRACE(method);
        Client client(port);
        // The first bytes of the tunnel come in the same packet as the head.
        client.send(std::string(method) +
                    " 203.0.113.10:443 HTTP/1.1\r\nHost: 203.0.113.10:443\r\n\r\nearly");
        EXPECT_EQ(client.read(kTunnelOpen.size()), kTunnelOpen);
        EXPECT_EQ(client.read(5), "early");
        client.send("later");
        EXPECT_EQ(client.read(5), "later");
        client.shut();
        // The half-close travels through the gate to the echo peer and its end comes back; the
        // empty result shows that no byte was left over or repeated.
        EXPECT_EQ(client.read_to_end(), "");
    }
}

// The peer sends "bye" only after its input has ended, so receiving it also proves that the
// client's end of stream went through the tunnel.
TEST_F(GateTest, ATunnelWithoutAPortReachesPortEighty) {
    auto on_80 = peer(R"({"raw":{"record":true,"after_end":"bye"}})", "203.0.113.10", 80);
    Client client(gate());
    client.send("CONNECT 203.0.113.10 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read(kTunnelOpen.size()), kTunnelOpen);
    client.send("ping");
    client.shut();
    EXPECT_EQ(client.read_to_end(), "bye");
    const auto received = on_80->raw_received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].second, "ping");
}

// The SYNs this namespace's listeners have dropped so far.
std::uint64_t listen_drops() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    // The file comes in pairs of lines, names first and values second, both starting with the same
    // prefix. Reading two lines at a time keeps them matched, and walking both word by word finds
    // the value in the same column as its name.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream name_words(names), value_words(values);
        // The counter only grows and covers the whole namespace, so a caller must compare it with
        // an earlier reading instead of expecting a fixed number.
        for (std::string name, value; name_words >> name && value_words >> value;)
            if (name == "ListenDrops") return std::stoull(value);
    }
    throw std::runtime_error("no ListenDrops in /proc/net/netstat");
}

TEST_F(GateTest, WaitsForAnUpstreamThatDoesNotAnswerAtOnce) {
    // A listener whose queue one waiting connection fills: the kernel drops the gate's first SYN, and the
    // gate's connect is decided only by the SYN sent again a second later, once the queue has room (the
    // tunnel stands) or the listener is gone (refused).
    const std::uint16_t port = gate();
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "accepted later" : "refused later");
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The second pass binds the same address and port again, which could otherwise fail while
        // connections of the first pass linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(443);
        ::inet_pton(AF_INET, "203.0.113.15", &at.sin_addr);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        // Linux calls the queue full once it holds more than the backlog, so a backlog of 0 still
        // admits one connection: the filler.
        ASSERT_EQ(::listen(listener, 0), 0);
        const int filler = connect_direct("203.0.113.15", 443);

        // Read after the filler is in and before the gate is asked to connect, so that a rise can
        // be put down to the gate's SYN.
        const std::uint64_t dropped = listen_drops();
        Client client(port);
        client.send("CONNECT 203.0.113.15:443 HTTP/1.1\r\n\r\n");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // Room may be made only after the drop has been seen. Accepting the filler earlier could
        // let the first SYN through, and the connect would succeed without the wait this test is
        // about.
        while (listen_drops() == dropped && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(listen_drops(), dropped) << "the gate's SYN was never dropped";
        ::close(::accept(listener, nullptr, nullptr));  // the filler's place
        ::close(filler);
        // With the listener gone before the SYN is repeated, the kernel answers that one with a
        // reset, and the client must get the ordinary refusal.
        if (!listening) {
            ::close(listener);
            EXPECT_EQ(client.read_to_end(), kRefusal);
            continue;
        }
        // The kernel completes the handshake while the connection is still in the queue, so the
        // tunnel answer can be read before the accept below.
        EXPECT_EQ(client.read(kTunnelOpen.size()), kTunnelOpen);
        const int upstream = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(upstream, 0);
        ::send(upstream, "late", 4, MSG_NOSIGNAL);
        ::close(upstream);
        EXPECT_EQ(client.read_to_end(), "late");
        ::close(listener);
    }
}

TEST_F(GateTest, ForwardsTheRewrittenHeadAndTheClientsHalfClose) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // In this raw literal the \r\n are left for the JSON parser to turn into line ends, whereas in
    // `answer` the C++ compiler does it; both must describe the same bytes.
    auto site =
        peer(R"({"raw":{"record":true,"after_end":"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}})",
             "203.0.113.10", 8080);
    Client client(gate());
    // The head carries what must not reach the site: the absolute URL with its fragment,
    // Proxy-Connection and Keep-Alive. The body is split, "BO" with the head and "DY" in a later
    // write, so both ways of passing it on are covered.
    client.send(
        "GET http://news.example:8080/a/b?x=1#frag HTTP/1.1\r\n"
        "Host: news.example:8080\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Cookie: a=1\r\n"
        "Content-Length: 4\r\n"
        "\r\nBO");
    client.send("DY");
    // Our end of writing reaches the site as its end of stream; its answer, written only then, still
    // comes back.
    client.shut();
    EXPECT_EQ(client.read_to_end(), answer);
    const auto received = site->raw_received();
    ASSERT_EQ(received.size(), 1u);
    // The path keeps its query but loses the fragment, the remaining headers keep their order, and
    // Connection: close is added last. The four body bytes follow as one piece, matching
    // Content-Length: 4.
    EXPECT_EQ(received[0].second,
              "GET /a/b?x=1 HTTP/1.1\r\n"
              "Host: news.example:8080\r\n"
              "Cookie: a=1\r\n"
              "Content-Length: 4\r\n"
              "Connection: close\r\n"
              "\r\nBODY");
}

TEST_F(GateTest, AForwardToAnHttpServerGetsItsWholeAnswer) {
    // This peer speaks HTTP instead of raw bytes, so its answer has headers of its own; the test
    // therefore checks just the start and the end of it.
    auto site = peer(R"({"routes":[{"path":"/page","answers":[{"body":"the page"}]}]})", "203.0.113.10", 80);
    Client client(gate());
    client.send(
        "GET http://news.example/page?q=1 HTTP/1.1\r\nHost: news.example\r\nConnection: keep-alive\r\n\r\n");
    const std::string answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthe page")) << answer;
    const auto requests = site->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/page?q=1");
    // The client asked for keep-alive, but the site must be told to close: read_to_end() relies on
    // the connection ending after the one answer.
    EXPECT_EQ(requests[0].header("Connection"), "close");
    EXPECT_EQ(requests[0].header("Host"), "news.example");
}

TEST_F(GateTest, AnUpgradeLosesItsConnectionHeaderAndALaterRequestGoesToTheSamePeer) {
    auto site = peer(R"({"raw":{"record":true,"after_end":"done"}})", "203.0.113.10", 80);
    auto other = peer(kRecord, "203.0.113.13", 80);
    Client client(gate());
    client.send(
        "GET http://news.example/chat HTTP/1.1\r\nHost: news.example\r\nConnection: Upgrade\r\nUpgrade: "
        "websocket\r\n\r\n");
    // Past the head the gate only relays: a second request, whatever it names, goes where the first went.
    client.send("GET http://other.example/two HTTP/1.1\r\nHost: other.example\r\n\r\n");
    client.shut();
    EXPECT_EQ(client.read_to_end(), "done");
    // One entry means one connection, and its bytes hold both requests in order. The second keeps
    // its absolute URL and has no Connection: close, which shows that it was not rewritten.
    const auto received = site->raw_received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].second,
              "GET /chat HTTP/1.1\r\nHost: news.example\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n"
              "GET http://other.example/two HTTP/1.1\r\nHost: other.example\r\n\r\n");
    EXPECT_EQ(connections_before_probe(*other, "203.0.113.13"), 0u);
}

TEST_F(GateTest, ForwardsToAnIpv6Address) {
    // Since the peer echoes, the client reads back the head as the site received it. The brackets
    // belong to the Host header and must survive, although the address is connected to without
    // them.
    auto echo = peer(kEcho, "2001:db8::10", 8080);
    Client client(gate());
    client.send("GET http://[2001:db8::10]:8080/v6 HTTP/1.1\r\nHost: [2001:db8::10]:8080\r\n\r\n");
    client.shut();
    EXPECT_EQ(client.read_to_end(),
              "GET /v6 HTTP/1.1\r\nHost: [2001:db8::10]:8080\r\nConnection: close\r\n\r\n");
}

TEST_F(GateTest, ConnectsOnlyToTheAddressItVetted) {
    // The hosts file sends pin.example to .11; the gate's resolver says .10, and only .10 may be reached.
    auto vetted = peer(kEcho, "203.0.113.10", 443);
    // Listening on .11 makes a second lookup visible: without a peer there, a wrong connect would
    // only fail and leave no trace to count.
    auto looked_up_again = peer(kRecord, "203.0.113.11", 443);
    Client client(gate(web::table_resolver({{"pin.example", {"203.0.113.10"}}})));
    client.send("CONNECT pin.example:443 HTTP/1.1\r\n\r\nhello");
    EXPECT_EQ(client.read(kTunnelOpen.size() + 5), std::string(kTunnelOpen) + "hello");
    client.shut();
    EXPECT_EQ(client.read_to_end(), "");
    EXPECT_EQ(connections_before_probe(*looked_up_again, "203.0.113.11"), 0u);
}

TEST_F(GateTest, CutsOffHeadsThatAreLateEndedOrTooLong) {
    // A runtime apart from the fixture's, because the head limit must expire when the test says so
    // and not after real time.
    auto clock = std::make_shared<framework::ManualClock>();
    framework::Runtime runtime({.workers = 2, .clock = clock});
    Settings settings{web::system_resolver(runtime)};
    auto bound = start(runtime, std::move(settings));
    ASSERT_TRUE(bound);
    {
        SCOPED_TRACE("silent");
        Client silent(bound->port);
        Client partial(bound->port);
        partial.send("GET http://news.example/ HTTP/1.1\r\n");
        // Both wait for their heads on the clock; one more second and the limit is not reached yet.
        ASSERT_TRUE(clock->wait_for_sleepers(2, std::chrono::milliseconds(kWaitMs)));
        // Manual time stands still between calls, so both limits started at the same moment. One
        // millisecond short, both sleeps must remain; the next step makes the total exactly
        // kHeadTime, and both connections close without an answer.
        clock->advance(kHeadTime - 1ms);
        EXPECT_EQ(clock->sleepers(), 2u);
        clock->advance(1ms);
        EXPECT_EQ(silent.read_to_end(), "");
        EXPECT_EQ(partial.read_to_end(), "");
    }
    {
        SCOPED_TRACE("finished after the gate began to wait");
        auto echo = peer(kEcho, "203.0.113.10", 443);
        Client late(bound->port);
        late.send("CONNECT 203.0.113.10:443 HTTP/1.1\r\n");
        // Its limit is running, so the gate has read the first part and waits for the rest.
        ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::milliseconds(kWaitMs)));
        // The clock is not moved in this block, so the head is completed within its limit; "hello"
        // arrives with the final line end and must go into the tunnel, not be lost with the head.
        late.send("\r\nhello");
        EXPECT_EQ(late.read(kTunnelOpen.size() + 5), std::string(kTunnelOpen) + "hello");
    }
    {
        SCOPED_TRACE("ended");
        Client ended(bound->port);
        ended.send("GET http://news.example/ HTTP/1.1\r\nHost: news.example\r\n");
        // The last header line is complete but the blank line is missing, so the head can never be
        // finished. The gate closes without sending kRefusal.
        ended.shut();
        EXPECT_EQ(ended.read_to_end(), "");
    }
    {
        SCOPED_TRACE("too long");
        Client long_head(bound->port);
        // The filler alone is kHeadLimit bytes, so with the request line before it the head is
        // over the limit, still without a blank line. read_to_end() takes a reset as an end too,
        // so either form of closing passes.
        long_head.send("GET http://news.example/ HTTP/1.1\r\nX: " + std::string(kHeadLimit, 'x'));
        EXPECT_EQ(long_head.read_to_end(), "");
    }
    runtime.stop();
}

TEST_F(GateTest, ProxyUrlStartsOneGateForEveryCaller) {
    auto echo = peer(kEcho, "203.0.113.10", 443);
    Gate shared(runtime_, Settings{web::system_resolver(runtime_)});
    std::vector<std::future<std::optional<url::Url>>> callers;
    // std::launch::async gives each caller a thread, so the first calls can really overlap. The
    // lambdas hold `shared` by reference; the futures are declared after it and wait for their
    // threads when destroyed, so it outlives them even if an assertion returns early.
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return shared.proxy_url(); }));
    std::optional<url::Url> first;
    for (auto& caller : callers) {
        auto url = caller.get();
        ASSERT_TRUE(url);
        if (!first) first = url;
        EXPECT_EQ(url->href(), first->href());
    }
    EXPECT_TRUE(first->href().starts_with("http://127.0.0.1:")) << first->href();
    // The port is optional in a URL and is dereferenced next, so the test has to stop here if it
    // is absent. The tunnel that follows shows that the URL leads to a working gate.
    ASSERT_TRUE(first->port());
    Client client(*first->port());
    client.send("CONNECT 203.0.113.10:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read(kTunnelOpen.size()), kTunnelOpen);
}

TEST_F(GateTest, ManyTunnelsAtOnceEchoTheirBytesIntact) {
    auto echo = peer(kEcho, "203.0.113.10", 443);
    const std::uint16_t port = gate();
    constexpr int kTunnels = 200;
    constexpr std::size_t kBytes = 1 << 20;
    // Makes each byte depend on its tunnel and its position. Tunnel 0 starts 0, 7, 14 and tunnel 1
    // starts at 13, so mixed-up tunnels show. i * 7 alone repeats every 256 bytes; i / 4096 shifts
    // each block by one, so byte 4096 of tunnel 0 is 1 and not 0, and a lost or swapped block
    // shows too.
    auto byte_at = [](int tunnel, std::size_t i) {
        return static_cast<char>((i * 7 + tunnel * 13 + i / 4096) & 0xff);
    };

    // `sent` and `received` are also the offsets for byte_at, so they may grow only by what the
    // socket really took or gave.
    struct Tunnel {
        std::unique_ptr<Client> client;
        std::size_t sent = 0, received = 0;
        bool intact = true;
    };
    std::vector<Tunnel> tunnels(kTunnels);
    // All heads go out before any answer is read, so the gate has many connects in hand at once
    // instead of one after another.
    for (int t = 0; t < kTunnels; ++t) {
        tunnels[t].client = std::make_unique<Client>(port);
        tunnels[t].client->send("CONNECT 203.0.113.10:443 HTTP/1.1\r\n\r\n");
    }
    for (int t = 0; t < kTunnels; ++t) {
        ASSERT_EQ(tunnels[t].client->read(kTunnelOpen.size()), kTunnelOpen) << t;
        ::fcntl(tunnels[t].client->fd(), F_SETFL, O_NONBLOCK);
    }
    // One pair of buffers serves all tunnels: the outgoing bytes are computed afresh from the
    // offset each time, so nothing has to be kept after a partial write.
    std::string out(64 * 1024, '\0');
    std::string in(64 * 1024, '\0');
    const auto until = std::chrono::steady_clock::now() + 120s;
    std::size_t done = 0;
    while (done < kTunnels && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> polls;
        for (auto& tunnel : tunnels) {
            // A direction that is finished is no longer asked for; a writable socket would
            // otherwise wake poll at once every time and the loop would spin.
            short events = 0;
            if (tunnel.sent < kBytes) events |= POLLOUT;
            if (tunnel.received < kBytes) events |= POLLIN;
            polls.push_back({tunnel.client->fd(), events, 0});
        }
        if (::poll(polls.data(), polls.size(), 1000) < 0) break;
        // Counted anew in each round, since a finished tunnel is met again every time and would
        // otherwise be added repeatedly.
        done = 0;
        for (int t = 0; t < kTunnels; ++t) {
            Tunnel& tunnel = tunnels[t];
            if ((polls[t].revents & POLLOUT) && tunnel.sent < kBytes) {
                const std::size_t n = std::min(out.size(), kBytes - tunnel.sent);
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = byte_at(t, tunnel.sent + i);
                const ssize_t wrote = ::send(tunnel.client->fd(), out.data(), n, MSG_NOSIGNAL);
                if (wrote > 0) tunnel.sent += static_cast<std::size_t>(wrote);
            }
            // poll reports POLLHUP and POLLERR without being asked. Reading on them too lets recv
            // deliver what is left, or show the end.
            if ((polls[t].revents & (POLLIN | POLLHUP | POLLERR)) && tunnel.received < kBytes) {
                const ssize_t got = ::recv(tunnel.client->fd(), in.data(), in.size(), 0);
                for (ssize_t i = 0; i < got; ++i)
                    if (in[i] != byte_at(t, tunnel.received + i)) tunnel.intact = false;
                if (got > 0) tunnel.received += static_cast<std::size_t>(got);
                // The tunnel still owes bytes here, so an end of stream is a failure. A negative
                // result changes nothing: the comparison loop does not run and the next round
                // tries again.
                if (got == 0) tunnel.intact = false;
            }
            done += tunnel.received >= kBytes;
        }
    }
    // Reached after the deadline as well, so a stalled tunnel is reported by its number and how
    // far it got instead of hanging the test.
    for (int t = 0; t < kTunnels; ++t) {
        EXPECT_EQ(tunnels[t].received, kBytes) << "tunnel " << t;
        EXPECT_TRUE(tunnels[t].intact) << "tunnel " << t;
    }
}

}  // namespace
}  // namespace velmoran::gate
