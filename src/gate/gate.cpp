// gate.cpp: the gate's request parser, its accept loop and the handling of one connection.
#include "gate/gate.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "base/ascii_case.h"
#include "base/unique_fd.h"
#include "base/white_space.h"
#include "framework/alarm.h"
#include "framework/runtime.h"
#include "http/listen.h"

namespace velmoran::gate {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The proxy's own headers: they speak of the client's hop to the gate, not of the request.
bool is_hop_header(std::string_view line) {
    const auto colon = line.find(':');
    const std::string_view name = white_space::trim(line.substr(0, colon));
    for (std::string_view hop : {"connection", "keep-alive", "proxy-connection", "proxy-authorization"})
        if (ascii::equal_ignoring_case(name, hop)) return true;
    return false;
}

}  // namespace

const error_code& head_too_long() {
    static const error_code code = std::make_error_code(std::errc::message_size);
    return code;
}

std::optional<Request> parse_request(std::string_view head) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    version = version.substr(0, version.find(' '));

    if (ascii::equal_ignoring_case(method, "CONNECT")) return Connect{std::string(target)};

    auto address = url::parse(target);
    if (!address || address->scheme() != "http" || !address->has_host() || address->hostname().empty())
        return std::nullopt;

    Forward forward;
    forward.authority = fmt::format("{}:{}", address->hostname(), address->port().value_or(80));
    std::string& out = forward.head;
    out.append(method).append(" ").append(address->pathname());
    if (const auto query = address->query()) out.append("?").append(*query);
    out.append(" ").append(version).append("\r\n");

    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view header = head.substr(at, end - at);
        at = end + 2;
        if (header.empty() || is_hop_header(header)) continue;
        out.append(header).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    return forward;
}

// ---- one connection ----

namespace {

asio::awaitable<void> refuse(Stream& client) {
    co_await write_all(client, kRefusal);
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
}

tcp::endpoint endpoint_of(const web::SocketAddress& address) {
    if (address.ip.v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(address.ip.bytes.begin(), address.ip.bytes.end(), bytes.begin());
        return {asio::ip::address_v6(bytes), address.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::copy(address.ip.bytes.begin(), address.ip.bytes.begin() + 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
}

// The head, within the limit that runs from the accept: nothing when it did not come whole in time.
// Most clients send the head with the connection, so it is looked for first in one read that does not
// wait; only a head that is not all there yet needs the limit set.
asio::awaitable<std::optional<Head>> head_in_time(Stream& client, std::chrono::milliseconds span,
                                                  framework::Clock& clock) {
    std::string first(kReadPiece, '\0');
    const ssize_t n = ::recv(client.native_handle(), first.data(), first.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        co_return std::nullopt;
    first.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (auto head = whole_head(first)) co_return head;

    // The connection's one thread is the strand the alarm needs.
    auto strand = co_await asio::this_coro::executor;
    auto cut = std::make_shared<asio::cancellation_signal>();
    auto limit =
        framework::Alarm::start(strand, clock, span, [cut] { cut->emit(asio::cancellation_type::terminal); });
    std::optional<Head> head;
    try {
        auto read = co_await asio::co_spawn(strand, read_head(client, std::move(first)),
                                            asio::bind_cancellation_slot(cut->slot(), asio::use_awaitable));
        if (read) head = std::move(*read);
    } catch (...) {
        // cut off by the limit
    }
    limit->call_off();
    co_return head;
}

// Where a vetted request goes: the first address of its host, every one of which is public.
asio::awaitable<std::optional<tcp::endpoint>> destination(const Request& request, web::Resolver& resolver) {
    const std::string& authority = std::holds_alternative<Connect>(request)
                                       ? std::get<Connect>(request).target
                                       : std::get<Forward>(request).authority;
    auto address = url::parse(fmt::format("http://{}/", authority));
    if (!address) co_return std::nullopt;
    const web::Vetted vetted = co_await web::resolve_public(*address, nullptr, resolver);
    if (!vetted || !*vetted) co_return std::nullopt;
    co_return endpoint_of(**vetted);
}

// Connects `server` to `endpoint`, with no time limit of our own. A connection that stands by the time
// connect() returns, as one on this computer's own network does, is not waited for.
asio::awaitable<bool> connect_to(Stream& server, const tcp::endpoint& endpoint) {
    // Kept from child processes from the start.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return false;
    error_code ec;
    server.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return false;
    }
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return true;
    if (errno != EINPROGRESS) co_return false;
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 0) {
        std::tie(ec) =
            co_await server.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) co_return false;
    co_return error == 0;
}

// The relay of a tunnel that stands, to its end; its failure only closes both sides.
asio::awaitable<void> relay_to_end(Stream client, Stream server) {
    try {
        co_await relay(client, server);
    } catch (...) {
    }
}

// The same descriptor, now watched by the thread of `executor`.
Stream moved_to(const asio::any_io_executor& executor, Stream& socket, tcp protocol) {
    UniqueFd fd(socket.release());
    Stream moved(executor);
    moved.assign(protocol, fd.get());
    fd.release();
    return moved;
}

asio::awaitable<void> serve(Stream& client, const Settings& settings, framework::Clock& clock,
                            RelayThreads* threads) {
    auto head = co_await head_in_time(client, settings.head_time, clock);
    if (!head) co_return;
    const auto request = parse_request(head->text);
    if (!request) {
        co_await refuse(client);
        co_return;
    }
    const auto endpoint = co_await destination(*request, *settings.resolver);
    if (!endpoint) {
        co_await refuse(client);
        co_return;
    }

    Stream server(client.get_executor());
    if (!co_await connect_to(server, *endpoint)) {
        co_await refuse(client);
        co_return;
    }
    // The relay passes on each read as it comes; holding a small piece back until the last is
    // acknowledged would only delay a handshake through the tunnel.
    error_code no_delay;
    server.set_option(tcp::no_delay(true), no_delay);
    client.set_option(tcp::no_delay(true), no_delay);

    if (std::holds_alternative<Connect>(*request))
        co_await write_all(client, kTunnelOpen);
    else
        co_await write_all(server, std::get<Forward>(*request).head);
    co_await write_all(server, head->rest);

    // The answer is out; the relay goes to the next thread in turn, so that many tunnels share the
    // processors, while this thread goes back to answering new connections.
    if (threads) {
        const auto there = threads->next();
        if (there != client.get_executor()) {
            Stream moved_client = moved_to(there, client, tcp::v4());
            Stream moved_server = moved_to(there, server, endpoint->protocol());
            asio::co_spawn(there, relay_to_end(std::move(moved_client), std::move(moved_server)),
                           asio::detached);
            co_return;
        }
    }
    co_await relay(client, server);
}

}  // namespace

asio::awaitable<void> handle_connection(Stream client, std::shared_ptr<const Settings> settings,
                                        framework::Clock& clock, RelayThreads* threads) {
    try {
        co_await serve(client, *settings, clock, threads);
    } catch (...) {
        // the connection's own failure: it closes, nothing else hears of it
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const Settings> settings,
                                  framework::Clock& clock, RelayThreads& threads) {
    const auto here = co_await asio::this_coro::executor;
    for (;;) {
        // Taken kept from child processes and non-blocking at once, sparing a connection three calls.
        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
                if (!ec) continue;
            }
            if (settings->failed_accepts) settings->failed_accepts->fetch_add(1);
            co_await clock.sleep_for(kAcceptPause);
            continue;
        }
        Stream connection(here);
        error_code ec;
        connection.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        asio::co_spawn(here, handle_connection(std::move(connection), settings, clock, &threads),
                       asio::detached);
        // The new connection's head first, the next accept after.
        co_await asio::post(here, asio::use_awaitable);
    }
}

Result<web::SocketAddress> start(framework::Runtime& runtime, Settings settings) {
    // The threads end with the runtime's, before its blocking pool. They go with this hook, once the
    // runtime has stopped; a lookup that comes back later still finds its thread's context.
    auto threads = std::make_shared<RelayThreads>(settings.threads);
    tcp::acceptor listener(threads->home());
    if (auto ec = http::listen_on(listener, {asio::ip::address_v4::loopback(), 0}))
        return fail(Error(http::os_message(ec)).wrapped("Could not start the gate"));
    error_code ec;
    listener.non_blocking(true, ec);
    tcp::endpoint bound;
    if (!ec) bound = listener.local_endpoint(ec);
    if (ec) {
        error_code ignored;
        listener.close(ignored);
        return fail(Error(http::os_message(ec)).wrapped("Could not start the gate"));
    }
    web::SocketAddress address{web::IpAddress::from_v4(bound.address().to_v4().to_uint()), bound.port()};
    auto shared = std::make_shared<const Settings>(std::move(settings));
    runtime.at_stop([threads] { threads->stop(); });
    asio::co_spawn(threads->home(),
                   accept_loop(std::move(listener), std::move(shared), runtime.clock(), *threads),
                   asio::detached);
    return address;
}

std::optional<url::Url> Gate::proxy_url() {
    std::call_once(started_, [this] {
        auto bound = start(runtime_, settings_);
        if (!bound) return;
        if (auto parsed = url::parse(fmt::format("http://{}:{}", bound->ip.text(), bound->port)))
            url_ = std::move(*parsed);
    });
    return url_;
}

}  // namespace velmoran::gate
