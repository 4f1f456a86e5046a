// local_api.h: the loopback HTTP API through which other programs on this computer use the assistant.
//
// The frontend starts it with a port and the "Browser pages" flag; every request passes the gate
// (gate.h), is routed, and, once its key, path, method and body are right, is relayed to the frontend
// as the event "local-api-request". The frontend answers with lines (local_api_send) and an end
// (local_api_end). The key lives only in the credential store and in this state's memory.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "base/shared_guarded.h"
#include "json/value.h"
#include "keychain/keychain.h"
#include "local_api/records.h"

namespace velmoran::framework {
class Runtime;
}
namespace velmoran::runtime {
class Runtime;
}

namespace velmoran::local_api {

inline constexpr std::string_view kKeyAccount = "local-api-key";
inline constexpr std::string_view kKeyPrefix = "vm-";
inline constexpr std::string_view kDiscoveryFile = "local-api.json";
inline constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";
// The version of this API's routes, also written into the discovery file.
inline constexpr int kApiVersion = 1;
// Bodies are held whole; this bounds what one request can make the app hold.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;
// The newest entries of the request log that are kept.
inline constexpr std::size_t kMaxLogEntries = 200;

struct Waits {
    // How long a start waits for the server it replaces to finish its open answers.
    std::chrono::milliseconds old_server = std::chrono::seconds(2);
    // How long a relayed request waits for the frontend's first line.
    std::chrono::milliseconds first_line = std::chrono::seconds(900);
    // The silence after which an NDJSON stream sends a bare newline, so clients and proxies between
    // them don't give up on a model that thinks for a long time.
    std::chrono::milliseconds keep_alive = std::chrono::seconds(30);
};

// The credential store's two calls; tests put failing ones in.
struct KeyStore {
    std::function<keychain::KeychainResult<std::string>(std::string_view service, std::string_view account)>
        read = keychain::read_secret;
    std::function<keychain::KeychainResult<void>(std::string_view service, std::string_view account,
                                                 std::string_view text)>
        write = keychain::write_secret;
};

// Emits an app event to the frontend; a failed emit is the caller's to ignore.
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

// What start-up hands the local API: it never sees the application itself.
struct Context {
    std::string app_id;                             // the credential store's service
    std::optional<std::filesystem::path> data_dir;  // where the discovery file goes; none: no file
    std::string version;                            // the app's version, for /health
    EventSink emit;
    framework::Runtime* threads = nullptr;  // the async workers and the blocking pool
    runtime::Runtime* models = nullptr;     // the running model servers, for forwarded requests
    KeyStore keys;
    Waits waits;
};

class LineSender;
struct ServerHandle;

// The managed state. Each field has its own lock and no code path holds two of them at once.
class LocalApi : public std::enable_shared_from_this<LocalApi> {
public:
    explicit LocalApi(Context context);
    ~LocalApi();
    LocalApi(const LocalApi&) = delete;
    LocalApi& operator=(const LocalApi&) = delete;

    const Context& context() const { return context_; }

    // Takes the running server out (the caller stops it), ends every waiting relayed request with the
    // stop notice, and deletes the discovery file, running or not.
    std::unique_ptr<ServerHandle> take_server();

    Guarded<std::unique_ptr<ServerHandle>> server;
    SharedGuarded<std::string> key;  // empty: no request passes the key test
    Guarded<std::unordered_map<std::string, std::shared_ptr<LineSender>>> pending;
    Guarded<std::deque<LocalApiLogEntry>> log;  // oldest first

private:
    Context context_;
};

// The key from the credential store, or a new one made and saved. A new key is made only when the
// store has no entry or an empty one (or `regenerate`): a store that can't be read right now (a locked
// keyring) must not replace the key every client holds.
Result<std::string> load_key(const Context& context, bool regenerate);

std::optional<std::filesystem::path> discovery_path(const Context& context);
// Writes {"apiVersion":1,"host":"127.0.0.1","pid":N,"port":P} in place; a failure is only logged.
void write_discovery_file(const Context& context, std::uint16_t port);

// ---- the commands' work ----

// Replaces any running server with a new one on 127.0.0.1:`port` (0: the system picks) and gives the
// port bound.
boost::asio::awaitable<Result<std::uint16_t>> local_api_start(std::shared_ptr<LocalApi> api,
                                                              std::uint16_t port, bool cors);
// Signals the server to stop without waiting for it.
void local_api_stop(LocalApi& api);
Result<std::string> local_api_key(LocalApi& api, bool regenerate);
// Hands one answer line to a waiting request; lines for a request that no longer waits are dropped.
void local_api_send(LocalApi& api, std::string id, std::string line);
// Ends a request's answer after the lines already sent.
void local_api_end(LocalApi& api, std::string id);
std::vector<LocalApiLogEntry> local_api_log(LocalApi& api);
void local_api_log_clear(LocalApi& api);

}  // namespace velmoran::local_api
