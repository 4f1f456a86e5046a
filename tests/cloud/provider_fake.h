// provider_fake.h: tests/peers/provider_fake.py as a fixture: one TLS server that answers for the real
// provider host names on a free loopback port, reached through host pins, so every address keeps its
// default https port and the Host header carries none.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/connections.h"
#include "http/client.h"
#include "support/peer.h"

namespace velmoran::cloud_test {

// One request as the fake read it, with its verdict: "ok", or why it was refused.
struct FakeRequest {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string verdict;

    // Every value of that header, compared without regard to case.
    std::vector<std::string> values(std::string_view name) const;
};

class ProviderFake {
public:
    // Starts the fake with the routes (the "routes" array of provider_fake.py, as JSON text) and a
    // certificate for `hosts`. Throws std::runtime_error with the fake's complaint when it can't start.
    static std::unique_ptr<ProviderFake> start(std::string_view routes_json,
                                               const std::vector<std::string>& hosts);
    ~ProviderFake();
    ProviderFake(const ProviderFake&) = delete;
    ProviderFake& operator=(const ProviderFake&) = delete;

    // The CA that signed the fake's certificate.
    const std::string& ca_pem() const { return ca_pem_; }
    // Pins that lead each host's https port to the fake.
    std::vector<http::HostPin> pins() const;
    std::vector<FakeRequest> requests() const;
    // The targets of held requests whose connection the client has closed, in the order it did.
    std::vector<std::string> closed() const;

private:
    ProviderFake() = default;

    std::unique_ptr<testing::PeerProcess> process_;
    std::filesystem::path dir_;
    std::vector<std::string> hosts_;
    std::uint16_t port_ = 0;
    std::string ca_pem_;
};

// `options` with every request of the cloud (provider traffic and the Vertex token exchange) led to
// `fake`: its CA trusted, its pins, no proxy.
inline cloud::CloudOptions reaching(const ProviderFake& fake, cloud::CloudOptions options = {}) {
    options.client.extra_ca_pem = fake.ca_pem();
    options.client.use_system_proxy = false;
    options.pins = fake.pins();
    options.token_exchange.pins = fake.pins();
    return options;
}

}  // namespace velmoran::cloud_test
