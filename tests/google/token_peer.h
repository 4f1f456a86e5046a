// token_peer.h: the fake token endpoint (tests/peers/google_token_peer.py) as a fixture. It serves TLS
// for oauth2.googleapis.com with the test CA, and the client reaches it through a host pin.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http.h"
#include "json/reader.h"
#include "json/value.h"
#include "keys.h"
#include "support/peer.h"

extern char** environ;

namespace velmoran::google::test {

inline constexpr std::string_view kTokenHost = "oauth2.googleapis.com";
inline constexpr std::uint16_t kHttpsPort = 443;

// Whether a pin can lead a host to another port than the address's own. Until it can, the fake holds
// the https port itself on a loopback address of its own.
template <class P>
concept PinsCarryPort = requires(P pin) {
    pin.connect_port;
};

template <class P>
void lead_to_port(P& pin, std::uint16_t port) {
    if constexpr (PinsCarryPort<P>) pin.connect_port = port;
}

class TokenPeer {
public:
    struct Answer {
        int status;
        std::string body;
        int stall_ms = 0;  // waits this long before answering
    };

    // Starts the fake with the answers it gives to requests that pass its checks, in order (the last
    // repeats). It accepts assertions signed by the test RSA key and issued by `issuer`.
    TokenPeer(const std::vector<Answer>& answers, std::string issuer) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-token-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        json::Array list;
        for (const Answer& a : answers)
            list.emplace_back(json::Object{{"status", a.status}, {"body", a.body}, {"stall_ms", a.stall_ms}});
        write_file(dir_ / "answers.json", json::to_text(json::Value(std::move(list))));
        const testing::TestCertificates& certs = testing::test_certificates({std::string(kTokenHost)});
        ca_pem_ = certs.ca_pem;

        std::vector<std::string> args{"/usr/bin/python3",
                                      std::string(VELMORAN_TEST_PEERS) + "/google_token_peer.py",
                                      "--public-key",
                                      keys().rsa_public.string(),
                                      "--issuer",
                                      std::move(issuer),
                                      "--answers",
                                      (dir_ / "answers.json").string(),
                                      "--log",
                                      (dir_ / "log.jsonl").string(),
                                      "--tls-cert",
                                      certs.cert.string(),
                                      "--tls-key",
                                      certs.key.string()};
        if constexpr (!PinsCarryPort<http::HostPin>)
            args.insert(args.end(), {"--port", std::to_string(kHttpsPort), "--any-loopback"});
        start(args);
    }

    ~TokenPeer() {
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TokenPeer(const TokenPeer&) = delete;
    TokenPeer& operator=(const TokenPeer&) = delete;

    const std::string& ca_pem() const { return ca_pem_; }

    std::vector<http::HostPin> pins() const {
        http::HostPin pin{std::string(kTokenHost), kHttpsPort, address_};
        lead_to_port(pin, port_);
        return {pin};
    }

    // What the fake thought of each request so far: {"ok": bool, "reason": text, "claims": {...}}.
    std::vector<json::Value> log() const {
        std::vector<json::Value> out;
        const std::string text = read_file(dir_ / "log.jsonl");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(json::parse(text.substr(start, end - start)).value_or(json::Value(nullptr)));
        return out;
    }

private:
    void start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make pipes for the token peer");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_fd_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start the token peer");
        }
        std::string said;
        while (said.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(testing::kPeerStartLimit.count() * 1000)) <= 0) break;
            char buffer[128];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        unsigned port = 0;
        char address[64] = {};
        if (std::sscanf(said.c_str(), "PORT %u %63s", &port, address) != 2 || port == 0 || port > 65535)
            throw std::runtime_error("the token peer did not start: \"" + said + "\"");
        port_ = static_cast<std::uint16_t>(port);
        address_ = address;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string address_;
    std::string ca_pem_;
};

}  // namespace velmoran::google::test
