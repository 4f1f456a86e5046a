// provider_fake.cpp: starting and ending the provider fake, reading its requests log.
#include "cloud/provider_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "json/reader.h"
#include "support/peer.h"

extern char** environ;

namespace velmoran::cloud_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::uint16_t kHttpsPort = 443;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr int kBindAttempts = 20;

// Whether the HTTP client can lead a pinned host to another port than the address's own; then the fake
// takes any free port, otherwise it must listen on the https port itself.
template <class P>
concept PinsCarryPort = requires(P pin) {
    pin.connect_port;
};
constexpr bool kPinsCarryPort = PinsCarryPort<http::HostPin>;

template <class P>
void lead_to_port(P& pin, std::uint16_t port) {
    if constexpr (PinsCarryPort<P>) pin.connect_port = port;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// A loopback address of its own for every fake, so fakes that share the https port never meet.
std::string next_loopback_address() {
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1) + 1;
    const unsigned pid = static_cast<unsigned>(::getpid());
    return fmt::format("127.{}.{}.{}", (pid >> 8) & 0xFF, pid & 0xFF, 1 + n % 254);
}

bool can_bind(const std::string& address, std::uint16_t port, int* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    *error = bound ? 0 : errno;
    ::close(fd);
    return bound;
}

pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, const fs::path& stderr_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start the provider fake: ") + std::strerror(rc));
    return pid;
}

void end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The first line the fake prints, within the start limit.
std::string first_line(int fd) {
    std::string said;
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (said.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char buffer[256];
        const ssize_t n = ready > 0 ? ::read(fd, buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
}

std::string text_member(const json::Value& line, std::string_view key) {
    const json::Value* v = line.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

std::string decode_base64(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) continue;
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> FakeRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) out.push_back(v);
    return out;
}

std::optional<std::string> ProviderFake::unavailable_reason() {
    if constexpr (kPinsCarryPort) return std::nullopt;
    int error = 0;
    if (can_bind(next_loopback_address(), kHttpsPort, &error)) return std::nullopt;
    return fmt::format(
        "the provider fakes listen on port {} of a loopback address, which this process may not bind ({}); "
        "run as root or with CAP_NET_BIND_SERVICE",
        kHttpsPort, std::strerror(error));
}

std::unique_ptr<ProviderFake> ProviderFake::start(std::string_view routes_json,
                                                  const std::vector<std::string>& hosts) {
    std::unique_ptr<ProviderFake> fake(new ProviderFake());
    std::string pattern = (fs::temp_directory_path() / "velmoran-provider-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    fake->dir_ = pattern;
    fake->hosts_ = hosts;
    {
        std::ofstream config(fake->dir_ / "config.json");
        config << R"({"routes":)" << routes_json << "}";
    }
    const testing::TestCertificates& certs = testing::test_certificates(hosts);
    fake->ca_pem_ = certs.ca_pem;

    // Without pins that carry a port, the fake must be the https port itself, on a loopback address that
    // nothing else of this process uses.
    std::string port = "0";
    fake->address_ = "127.0.0.1";
    if (!kPinsCarryPort) {
        int error = 0;
        for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
            fake->address_ = next_loopback_address();
            if (can_bind(fake->address_, kHttpsPort, &error)) break;
        }
        port = std::to_string(kHttpsPort);
    }

    const std::vector<std::string> args{
        kPython,          std::string(VELMORAN_TEST_PEERS) + "/provider_fake.py",
        "--config",       (fake->dir_ / "config.json").string(),
        "--tls-cert",     certs.cert.string(),
        "--tls-key",      certs.key.string(),
        "--requests-log", (fake->dir_ / "requests.jsonl").string(),
        "--bind",         fake->address_,
        "--port",         port};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe for the provider fake");
    fake->pid_ = spawn(args, in[0], out[1], fake->dir_ / "stderr");
    fake->stdin_fd_ = in[1];
    ::close(in[0]);
    ::close(out[1]);
    const std::string said = first_line(out[0]);
    ::close(out[0]);
    unsigned listening = 0;
    if (std::sscanf(said.c_str(), "PORT %u", &listening) != 1 || listening == 0 || listening > 65535)
        throw std::runtime_error("the provider fake did not start: " + read_file(fake->dir_ / "stderr"));
    fake->port_ = static_cast<std::uint16_t>(listening);
    return fake;
}

ProviderFake::~ProviderFake() {
    if (pid_ > 0) end_group(pid_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<http::HostPin> ProviderFake::pins() const {
    std::vector<http::HostPin> out;
    for (const auto& host : hosts_) {
        http::HostPin pin{host, kHttpsPort, address_};
        lead_to_port(pin, port_);
        out.push_back(pin);
    }
    return out;
}

std::vector<FakeRequest> ProviderFake::requests() const {
    std::vector<FakeRequest> out;
    std::istringstream log(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(log, line);) {
        auto parsed = json::parse(line);
        if (!parsed) throw std::runtime_error("unreadable line in the fake's log: " + line);
        FakeRequest r;
        r.method = text_member(*parsed, "method");
        r.target = text_member(*parsed, "target");
        r.verdict = text_member(*parsed, "verdict");
        r.body = decode_base64(text_member(*parsed, "body_b64"));
        if (const json::Value* headers = parsed->get("headers"); headers && headers->is_array())
            for (const auto& pair : headers->as_array())
                if (pair.is_array() && pair.as_array().size() == 2 && pair.as_array()[0].is_string() &&
                    pair.as_array()[1].is_string())
                    r.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace velmoran::cloud_test
