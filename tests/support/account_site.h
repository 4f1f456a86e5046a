// account_site.h: the account website fake (tests/peers/account_site.py) as a fixture: started over
// TLS with the test CA, reached under its real-looking host name through a host pin, and driven through
// its control port (scripted answers, known tokens, held answers, the requests it saw).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace velmoran::testing {

class AccountSite {
public:
    // The host name the fake answers for; every request to it is pinned to the fake's port.
    static constexpr std::string_view kHost = "accounts.velmoran.test";
    // The host of the build's own origin: the fake's certificate is valid for it too.
    static constexpr std::string_view kBuiltInHost = "velmoran.app";

    // Throws std::runtime_error with the fake's complaint when it does not start.
    static std::unique_ptr<AccountSite> start();

    // "https://accounts.velmoran.test": the origin of the Website below.
    std::string origin() const;
    // The Website that reaches the fake, with the credential store's service `service`.
    account::Website website(std::string service) const;

    // Queues answers (a JSON array of ANSWER objects, see the fake) for one route.
    void script(std::string_view route, std::string_view answers_json);
    // A token that the fake accepts as signed in.
    void add_token(std::string_view token);
    // The tokens the fake accepts now, in issue order.
    std::vector<std::string> tokens();
    // What "api/config/me" answers by its own behaviour (JSON text).
    void set_config(std::string_view value_json);
    // Waits until `count` requests are held under `hold`; then lets them (and later ones) go.
    void wait_held(std::string_view hold, int count = 1);
    void release(std::string_view hold);
    // The body of the next relay poll's answer; polls wait for it (an empty Work after a minute).
    void relay_work(std::string_view body);
    // Waits until `count` requests of `route` have arrived, counting from the fake's start.
    void wait_count(std::string_view route, int count);
    // When clients left a held poll (CLOCK_MONOTONIC, ns), in order.
    std::vector<std::int64_t> left();
    // Every website request so far; header names as sent.
    std::vector<RecordedRequest> requests();
    // Ends the fake: later requests find nothing listening.
    void stop();

private:
    AccountSite() = default;
    // One control request; gives the answer's body, throws when the control server refuses.
    std::string control(std::string_view method, std::string_view path, std::string_view body = {});

    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
    std::string ca_pem_;
};

}  // namespace velmoran::testing
