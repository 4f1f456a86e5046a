// fixture.h: the headless app with its local API on a port the system picks, an in-memory credential
// store, short waits, and a way to act as the frontend that answers relayed requests.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/keychain.h"
#include "local_api/local_api.h"
#include "local_api/raw_client.h"
#include "runtime/runtime.h"
#include "support/test_app.h"

namespace velmoran::testing {

// A credential store in memory; `read_failure` makes every read fail as a locked keyring does.
struct MemoryKeys {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    std::optional<keychain::KeychainError> read_failure;
    int reads = 0;
    int writes = 0;

    local_api::KeyStore store();
};

struct ApiOptions {
    local_api::Waits waits = {std::chrono::seconds(2), std::chrono::seconds(30), std::chrono::seconds(30)};
    std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
    // The model runtime's settings, for forwards to its servers; none: the built-in ones.
    std::shared_ptr<const runtime::Options> runtime;
};

class ApiApp {
public:
    explicit ApiApp(ApiOptions options = {});

    // local_api_start; the port it answered.
    std::uint16_t start(bool cors, std::uint16_t port = 0);
    // The key in force (local_api_key without regenerating).
    std::string key();
    // A header line carrying the key.
    std::string bearer() { return "Authorization: Bearer " + key(); }

    // The id of the n-th "local-api-request" event (counted from 1), waiting for it.
    std::string request_id(std::size_t n);
    // The n-th "local-api-request" event's payload.
    std::string request_payload(std::size_t n);
    // Payloads of every "local-api-cancel" event so far.
    std::vector<std::string> cancels();
    // The cancels after waiting until there are `count`.
    std::vector<std::string> wait_cancels(std::size_t count);

    void send(const std::string& id, std::string_view line);
    void end(const std::string& id);

    TestApp& app() { return *app_; }
    std::uint16_t port = 0;
    std::shared_ptr<MemoryKeys> keys;

private:
    std::vector<framework::CapturedEvent> events_named(std::string_view name, std::size_t count);
    std::unique_ptr<TestApp> app_;
};

}  // namespace velmoran::testing
