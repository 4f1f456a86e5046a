// peer.h: the scripted HTTP peer (tests/peers/http_peer.py) as a test fixture, the certificates it
// serves over TLS, and a port where nothing listens.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::testing {

// Only a peer that is broken ever takes this long to say its port.
inline constexpr auto kPeerStartLimit = std::chrono::seconds(30);

// A certificate, its key and the certificate that vouches for it: the test CA, or itself when it is
// self-signed. Files live in a temporary folder that goes away with the process.
struct TestCertificates {
    std::string ca_pem;
    std::filesystem::path cert, key, ca;
};

// A server certificate for the host names (IP addresses become IP entries), signed by the one test CA
// of this process. Made with the openssl command line on first use, then cached.
const TestCertificates& test_certificates(const std::vector<std::string>& hosts);
// A self-signed certificate for localhost and 127.0.0.1 that no CA vouches for.
const TestCertificates& self_signed_certificate();

struct PeerOptions {
    bool tls = false;
    std::vector<std::string> tls_hosts = {"localhost"};
    bool ipv6 = false;
    // Served instead of test_certificates(tls_hosts), e.g. &self_signed_certificate().
    const TestCertificates* certificate = nullptr;
    // Where to listen instead of the loopback address (an IPv6 one without brackets), and on which port
    // instead of one the system picks: the network tests' own namespace, where any port is free.
    std::string bind;
    std::uint16_t port = 0;
};

// One request as the peer read it. Header names keep the case they were sent in.
struct RecordedRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::int64_t mono_ns = 0;      // CLOCK_MONOTONIC when its head was complete
    std::uint64_t connection = 0;  // the serial number of its connection, from 1: equal ones were reused

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// A fake server's process: its own process group, standard input a pipe whose closing ends it (so it
// never outlives a test that crashed), standard error into `stderr_path`, and the first line it printed
// (where fakes say their port) read within kPeerStartLimit. Dropping it ends the group and reaps it.
class PeerProcess {
public:
    // Throws std::runtime_error when the process can't be started.
    static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& args,
                                              const std::filesystem::path& stderr_path);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Everything read up to and including the first line feed; less when the process ended or was
    // silent for kPeerStartLimit.
    const std::string& first_line() const { return first_line_; }

private:
    PeerProcess() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string first_line_;
};

// Adds to `routes` (a comma-separated list of the peer script's routes) one that answers every method
// at `path` with `status`, the content type, a Location when given, and `body`.
void add_route(std::string& routes, std::string_view path, std::string_view type, std::string_view body,
               int status = 200, std::string_view location = "");

class Peer {
public:
    // Starts the peer with the script (JSON text, see http_peer.py) and waits for its port. Throws
    // std::runtime_error with the peer's own complaint when it does not start.
    static std::unique_ptr<Peer> start(std::string_view script_json, PeerOptions options = {});
    // Starts the peer on a port chosen first, with the script `script(origin)` makes for its origin
    // "http://127.0.0.1:<port>", which is also put in `origin`. Another process can take the chosen port
    // before the peer binds it, so a start that fails is tried again, on a new port, a few times.
    static std::unique_ptr<Peer> start_at_own_origin(
        const std::function<std::string(const std::string&)>& script, std::string& origin,
        PeerOptions options = {});
    // SIGTERM to its process group, then reaped.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" ("http://[::1]:..." with ipv6); with tls
    // "https://localhost:<port><path>", which the client pins to the peer's address.
    std::string url(std::string_view path = "/") const;
    // With tls, the PEM of the CA that signed the peer's certificate; empty without.
    std::string ca_pem() const;
    // Every request so far, in arrival order. A request is logged before its answer is sent.
    std::vector<RecordedRequest> requests() const;
    // The serial numbers of the connections the peer held open until their client closed them, in the
    // order the clients did.
    std::vector<std::uint64_t> left() const;
    // A raw peer: how many connections it has accepted so far.
    std::size_t arrivals() const;
    // A raw peer with "record": what each client sent until it shut its side down, by connection.
    std::vector<std::pair<std::uint64_t, std::string>> raw_received() const;

private:
    Peer() = default;

    std::unique_ptr<PeerProcess> process_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    bool ipv6_ = false;
    std::string ca_pem_;
};

// A port on 127.0.0.1 that is bound for the life of the process but never listened on, so every
// connection to it is refused and no other program can take it meanwhile.
std::uint16_t refused_port();

}  // namespace velmoran::testing
