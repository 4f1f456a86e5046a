// client.h: the one HTTP client of the app. Every request of every subsystem (providers, downloads, MCP,
// connectors, the account, web fetch) leaves through a Client: libcurl's multi interface, run by the
// runtime's workers for the tasks on them and otherwise by a driver thread, with connections shared
// between the clients of one pool (all but those trusting extra certificates), answers streamed piece by
// piece, redirects
// followed only by our own follower so that every hop passes the caller's check and a credential never
// reaches another origin.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/byte_stream.h"
#include "relay/cancel_registry.h"

namespace velmoran::http {

using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------------
// Failures

// Where a request failed. The network failure texts pick their advice from this and the flags below.
enum class FailureKind {
    Build,      // the address or a header could not become a request; nothing was sent
    Send,       // connecting, sending, or waiting for the head of the answer
    Redirect,   // too many redirects
    Status,     // an HTTP status the caller turned into a failure
    Body,       // reading the body after the head arrived
    Decode,     // the body could not be decoded (content encoding)
    Upgrade,    // a protocol upgrade that did not happen
    Cancelled,  // the caller's cancel or stop signal ended the transfer
};

struct Failure {
    FailureKind kind = FailureKind::Send;
    bool timed_out = false;        // libcurl's time-out or one of our own limits
    bool connect_failure = false;  // name lookup, TCP connect, proxy or TLS set-up
    bool refused = false;          // the peer refused the TCP connection
    bool certificate = false;      // TLS verification or handshake failed
    bool after_head = false;       // the head of the answer had arrived
    bool too_large = false;        // Body: the body went over the caller's bound (fetch)
    int curl_code = 0;             // the CURLcode, 0 when the failure is not libcurl's
    int os_errno = 0;              // the socket error behind it, when libcurl knows one
    std::optional<int> status;     // for Status, and with too_large: the answer's status
    std::string detail;            // a technical description for logs; never shown to the user

    bool cancelled() const { return kind == FailureKind::Cancelled; }
};

template <class T>
using Outcome = tl::expected<T, Failure>;

// ---------------------------------------------------------------------------------------------------
// Requests and answers

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // never logged or shown in any debug output
};

// Connects `host`:`port` of the address to `address` instead of looking the name up (tests, and web
// fetch, which has already checked where a name leads). Port 0 stands for any port. A request that goes
// through a proxy leaves the connecting, and so the name, to the proxy.
struct HostPin {
    std::string host;
    std::uint16_t port = 0;
    std::string address;  // an IPv4 or IPv6 literal, without brackets
    // The port to connect to at `address`; 0 keeps the address's own. Tests reach a loopback peer
    // on a free port while the request, its Host header and its certificate check keep the real one.
    std::uint16_t connect_port = 0;
};

// Limits of one request; an unset member takes the client's default.
struct Limits {
    std::optional<Millis> connect;       // TCP and TLS set-up
    std::optional<Millis> read_silence;  // longest wait for the head, then for each further piece
    std::optional<Millis> total;         // the whole request; none by default
};

struct Request {
    std::string method = "GET";
    std::string url;  // absolute http or https address
    std::vector<Header> headers;
    std::string body;
    Limits limits;
    std::vector<HostPin> pins;
};

struct Head {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string url;                                           // the address this answer came from

    // The first value of `name`, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    bool success() const { return status >= 200 && status < 300; }
    bool redirect() const;  // 301, 302, 303, 307 or 308 with a Location header
};

struct Response {
    Head head;
    std::string body;

    // The body as text by the charset of its Content-Type (UTF-8, with bad bytes replaced, when none).
    std::string text() const;
};

// A non-2xx answer as a failure of kind Status.
Failure status_failure(const Head& head);

// The body as text by the charset parameter of `content_type`: UTF-8 (lossy) when absent or unknown,
// any other charset through ICU.
std::string decode_text(std::string_view content_type, std::string_view bytes);

// ---------------------------------------------------------------------------------------------------
// Redirects

// The next request of a redirect, as a caller that vets every hop itself decides it.
struct NextHop {
    std::string url;            // absolute: the Location already resolved against the current address
    std::vector<HostPin> pins;  // replace the pins of the hop before
    // Added after the request's own headers, each replacing one of the same name; the hop after this
    // one gets its own. A header given here does not outlive its hop.
    std::vector<Header> headers;
    std::optional<Millis> total;  // the whole time of this hop, in place of the request's time left
};

// Asked with every 3xx answer that carries a Location (the answer's head, the current address, how
// many redirects were followed so far): the next hop, none to return this answer as the final one, or
// a failure that ends the request. It may wait (a name lookup) while the answer is held unread.
using HopStep = std::function<boost::asio::awaitable<Outcome<std::optional<NextHop>>>(
    const Head& head, const std::string& current, int followed)>;

struct RedirectPolicy {
    // How many redirects may be followed; 0 returns every 3xx answer as it is.
    int max_hops = 0;
    // Asked before every hop with the current and the next address; false returns the 3xx answer
    // itself (not a failure). Empty allows every hop.
    std::function<bool(std::string_view from, std::string_view to)> allow;
    // When set, it alone decides each redirect (its count included), in place of the two above.
    HopStep step;
};

// Header names that are dropped when a redirect leaves the origin of the request.
bool is_credential_header(std::string_view name);

// ---------------------------------------------------------------------------------------------------
// Transfers

// One request in flight: the head once it arrived, then the body as a byte stream (chunks, then the
// end or an error). Dropping the last reference cancels the transfer; until then it keeps its client.
class Transfer {
public:
    virtual ~Transfer() = default;
    virtual const Head& head() const = 0;
    // The body's pieces as they arrive. A consumer that stops early closes it, which cancels.
    virtual ByteStream& body() = 0;
    // The failure behind a StreamError in the body, once the body has ended with one.
    virtual std::optional<Failure> failure() const = 0;
    // Ends the transfer at once, from any thread; the body then ends with a Cancelled failure.
    virtual void cancel() = 0;
};

struct ClientOptions {
    std::string user_agent = "Velmoran (desktop assistant)";
    Millis connect = std::chrono::seconds(20);
    std::optional<Millis> read_silence = std::chrono::seconds(300);
    std::optional<Millis> total;
    // PEM certificates trusted in addition to the system's (tests' own CA).
    std::string extra_ca_pem;
    // Proxies from the desktop's settings, then the environment; loopback is never proxied.
    bool use_system_proxy = true;
    // Sends User-Agent and Accept-Encoding as the last headers, after the request's own, instead of
    // ahead of them (Host stays first): for peers that hold a client to one header order.
    bool agent_headers_last = false;
    // A slow consumer pauses the transfer once this many body bytes wait unread.
    std::size_t max_buffered_bytes = 8u << 20;
};

// Ends every transfer of every client as Cancelled, and every later one of those clients at once; their
// waiters are told before this returns. For the program's exit, while its runtime still runs: a transfer
// left running would tell a waiter on a runtime that has gone. Clients made afterwards work as usual.
void stop_all_transfers();

class Client {
public:
    // Fails when libcurl cannot be set up.
    static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
    virtual ~Client() = default;

    // Sends `request` and completes once the head of the final answer arrived, following redirects as
    // `policy` allows. A set `stop` ends the wait (and the transfer) with a Cancelled failure; after
    // this returns, the caller watches `stop` itself and calls cancel().
    virtual boost::asio::awaitable<Outcome<std::shared_ptr<Transfer>>> open(
        Request request, RedirectPolicy policy = {}, std::optional<StopSignal> stop = std::nullopt) = 0;

    // open() and the whole body collected; more than `max_body_bytes` fails as Body. Here `stop` ends
    // the body's wait too.
    virtual boost::asio::awaitable<Outcome<Response>> fetch(Request request, RedirectPolicy policy = {},
                                                            std::optional<StopSignal> stop = std::nullopt,
                                                            std::size_t max_body_bytes = 64u << 20) = 0;

    // The same for callers on a blocking-pool thread (downloads, feedback reports).
    virtual Outcome<std::shared_ptr<Transfer>> open_blocking(
        Request request, RedirectPolicy policy = {}, std::optional<StopSignal> stop = std::nullopt) = 0;
};

}  // namespace velmoran::http
