// gate.h: the loopback proxy that the hidden page reader sends all its traffic through. Every target,
// tunnelled (CONNECT) or forwarded (plain HTTP), passes the address check with no exception, and the
// gate connects to exactly the address it vetted: the first one, with no second lookup and no other
// address tried. A page in the reader thus never reaches this computer or a private network.
//
// The gate starts on the first call of Gate::proxy_url and then serves until the runtime stops; a
// start that failed is not tried again.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "gate/head.h"
#include "gate/relay.h"
#include "url/url.h"
#include "web/address.h"

namespace velmoran::framework {
class Clock;
class Runtime;
}  // namespace velmoran::framework

namespace velmoran::gate {

// The whole head must arrive within this, counted from the accept.
inline constexpr std::chrono::milliseconds kHeadTime = std::chrono::seconds(10);
// After a failed accept (descriptors used up, most likely) the loop waits this long before the next,
// rather than spinning on a listener that stays ready.
inline constexpr std::chrono::milliseconds kAcceptPause = std::chrono::milliseconds(50);

inline constexpr std::string_view kRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";

// ---- serving -----------------------------------------------------------------------------------

struct Settings {
    // Looks the targets' names up; the system's resolver in the app.
    std::shared_ptr<web::Resolver> resolver;
    std::chrono::milliseconds head_time = kHeadTime;
    // Counts the accepts that failed, for tests; may be empty.
    std::shared_ptr<std::atomic<std::uint64_t>> failed_accepts = nullptr;
    // The connection threads: 0 for one per processor.
    unsigned threads = 0;
};

// Serves one client connection to its end. Fails in no way anybody sees: the client gets the refusal,
// the tunnel or the upstream's answer, or a closed connection. Once the tunnel answer (or the
// forwarded head) is out, the relay moves to the next of `threads`; without them it stays here.
boost::asio::awaitable<void> handle_connection(Stream client, std::shared_ptr<const Settings> settings,
                                               framework::Clock& clock, RelayThreads* threads = nullptr);

// Accepts for as long as the runtime runs, each connection in a task of its own on the listener's
// thread, which checks it and sends the answer; `threads` then relay.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<const Settings> settings, framework::Clock& clock,
                                         RelayThreads& threads);

// Binds 127.0.0.1 on a port the system picks, non-blocking, and spawns the accept loop. The gate runs
// on threads of its own, which end with the runtime's: the first accepts, reads the heads, checks and
// connects (a hop to another thread there would cost each connection a wake-up before its answer),
// and the tunnels are dealt out to all of them. Gives the bound address.
Result<web::SocketAddress> start(framework::Runtime& runtime, Settings settings);

// The gate of one app: started on first use, at most once.
class Gate {
public:
    Gate(framework::Runtime& runtime, Settings settings)
        : runtime_(runtime), settings_(std::move(settings)) {}

    // "http://127.0.0.1:{port}", parsed; nothing when the gate could not start. Concurrent first
    // callers wait for the one start.
    std::optional<url::Url> proxy_url();

private:
    framework::Runtime& runtime_;
    Settings settings_;
    std::once_flag started_;
    std::optional<url::Url> url_;
};

}  // namespace velmoran::gate
