// google_token_peer.h: the fake token endpoint (tests/peers/google_token_peer.py) as a fixture. It serves TLS
// for oauth2.googleapis.com with the test CA on a free loopback port, and the client reaches it through
// a host pin.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/google_keys.h"
#include "http/client.h"
#include "json/reader.h"
#include "json/value.h"
#include "support/peer.h"

namespace velmoran::google::test {

inline constexpr std::string_view kTokenHost = "oauth2.googleapis.com";
// The port of the token address; the pin leads it to the fake's own.
inline constexpr std::uint16_t kHttpsPort = 443;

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
        process_ = testing::PeerProcess::start(args, dir_ / "stderr");
        unsigned port = 0;
        char address[64] = {};
        if (std::sscanf(process_->first_line().c_str(), "PORT %u %63s", &port, address) != 2 || port == 0 ||
            port > 65535)
            throw std::runtime_error("the token peer did not start: \"" + process_->first_line() + "\"");
        port_ = static_cast<std::uint16_t>(port);
        address_ = address;
    }

    ~TokenPeer() {
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TokenPeer(const TokenPeer&) = delete;
    TokenPeer& operator=(const TokenPeer&) = delete;

    const std::string& ca_pem() const { return ca_pem_; }

    std::vector<http::HostPin> pins() const {
        return {http::HostPin{std::string(kTokenHost), kHttpsPort, address_, port_}};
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
    std::filesystem::path dir_;
    std::unique_ptr<testing::PeerProcess> process_;
    std::uint16_t port_ = 0;
    std::string address_;
    std::string ca_pem_;
};

}  // namespace velmoran::google::test
