// github_peer.h: the headless app with GitHub, its Enterprise hosts and the account website played by
// one scripted peer over TLS under their real-looking names (host pins and the test CA), the sign-ins in
// the private Secret Service of with-keyring.sh, and the time on a manual clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "connectors/github.h"
#include "connectors/repo_pages.h"
#include "connectors/servers.h"
#include "connectors/storage.h"
#include "connectors/support.h"
#include "framework/clock.h"
#include "support/peer.h"

namespace velmoran::connectors_test {

inline constexpr std::string_view kAccountHost = "accounts.velmoran.test";
inline constexpr std::string_view kApiHost = "api.github.test";
// An Enterprise Server host (reached on the default port and on 8443) and an Enterprise Cloud one.
inline constexpr std::string_view kServerHost = "ghe.example.test";
inline constexpr std::string_view kCloudApiHost = "api.acme.ghe.com";
inline constexpr std::uint16_t kServerPort = 8443;
inline constexpr std::int64_t kNowSecs = 1'700'000'000;

// One scripted answer with a body, as the peer's script writes it.
inline std::string answer(int status, std::string_view body = {}) {
    return R"({"status":)" + std::to_string(status) + R"(,"body":)" + json_text(body) + "}";
}

// A route of the peer: method, path (with its query when it has one) and its answers in order.
inline std::string route(std::string_view method, std::string_view path,
                         const std::vector<std::string>& answers) {
    std::string list;
    for (const auto& a : answers)
        list += (list.empty() ? "" : ",") + a;
    return R"({"method":")" + std::string(method) + R"(","path":")" + std::string(path) + R"(","answers":[)" +
           list + "]}";
}

inline std::string repos_path(int page, std::string_view prefix = {}) {
    return std::string(prefix) + "/user/repos?per_page=100&sort=pushed&page=" + std::to_string(page);
}

class GitHubPeers : public ::testing::Test {
protected:
    GitHubPeers() : clock_(std::make_shared<framework::ManualClock>(kNowSecs * 1000)), t_(app_options()) {}

    TestApp::Options app_options() {
        TestApp::Options o;
        o.clock = clock_;
        return o;
    }

    void SetUp() override {
        if (!::getenv("VELMORAN_TEST_KEYRING"))
            GTEST_SKIP() << "needs the private keyring of with-keyring.sh";
        clear_proxies();
        connectors::GitHubSettings github = connectors::builtin_github();
        github.api_origin = "https://" + std::string(kApiHost);
        connectors_of(t_).use_for_tests(std::move(github), std::nullopt);
    }

    // Starts the peer with these routes for every host; the app's Website reaches it through pins.
    void serve(const std::vector<std::string>& routes) {
        std::string list;
        for (const auto& r : routes)
            list += (list.empty() ? "" : ",") + r;
        testing::PeerOptions tls;
        tls.tls = true;
        tls.tls_hosts = {std::string(kAccountHost), std::string(kApiHost), std::string(kServerHost),
                         std::string(kCloudApiHost)};
        peer_ = testing::Peer::start(R"({"routes":[)" + list + "]}", tls);
        // A fresh Website (and so a fresh client, with no connection to an earlier peer) every time.
        site_ = account::Website{};
        site_.origin = "https://" + std::string(kAccountHost);
        site_.service = service();
        site_.extra_ca_pem = peer_->ca_pem();
        for (const auto& host : tls.tls_hosts)
            site_.pins.push_back({host, 0, "127.0.0.1", peer_->port()});
        site_.pins.push_back({std::string(kServerHost), kServerPort, "127.0.0.1", peer_->port()});
        if (!managed_) {
            managed_ = std::make_shared<account::Website>(site_);
            t_.app().manage(managed_);
        } else {
            *managed_ = site_;
        }
    }

    void sign_in_account() { ASSERT_TRUE(account::save_device_token(site_, "device-1")); }

    std::string service() { return t_.app().paths().app_id; }

    // The connection's keychain entry as JSON, "none" or the error.
    std::string secret(std::string_view id, std::string_view account) {
        auto tokens = connectors::read_tokens(service(), id, account);
        if (!tokens) return "error: " + tokens.error().message;
        return *tokens ? connectors::to_json(**tokens) : "none";
    }

    std::vector<testing::RecordedRequest> requests() {
        return peer_ ? peer_->requests() : std::vector<testing::RecordedRequest>{};
    }

    // "METHOD host target" of every request the peer saw.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r.method + " " + r.header("Host").value_or("") + r.target);
        return out;
    }

    std::shared_ptr<framework::ManualClock> clock_;
    TestApp t_;
    std::unique_ptr<testing::Peer> peer_;
    account::Website site_;
    std::shared_ptr<account::Website> managed_;
};

}  // namespace velmoran::connectors_test
