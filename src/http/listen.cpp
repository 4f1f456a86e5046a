/*
 * Opens a listening socket by hand and passes it to an asio acceptor, and winds a connection down
 * by racing a bounded read loop against a timer. listen_on carries one error code through its
 * steps, so the first failure skips the rest and is what the caller gets; os_message can word it.
 * Nothing is shared between calls.
 */
#include "http/listen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "base/os_error.h"

namespace velmoran::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024;

// The limit is tested before each read, so the total can pass it by less than one buffer: at
// 65,535 bytes one more read of up to 4,096 is made.
asio::awaitable<void> drain(tcp::socket& connection) {
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < kLingerBytes) {
        // as_tuple hands the error back as a value, so a peer that closes or resets ends the loop
        // instead of throwing through linger.
        auto [ec, n] =
            co_await connection.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
        total += n;
    }
}

}  // namespace

asio::awaitable<void> linger(tcp::socket connection) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(connection.get_executor(), kLingerLimit);
    // Whichever side finishes first cancels the other: a silent peer is cut off by the timer, and
    // a prompt close does not wait it out.
    co_await (drain(connection) || limit.async_wait(asio::use_awaitable));
}

std::string os_message(const boost::system::error_code& ec) {
    // Only system codes are errno values. Asio numbers its own errors, such as end of file,
    // separately, and looking those up as errno would give another error's text.
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

void keep_from_children(int fd) {
    // F_SETFD replaces the whole flag set, so the present flags are read first and kept.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                    bool reuse_address) {
    boost::system::error_code ec;
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, boost::system::system_category()};
    acceptor.assign(endpoint.protocol(), fd, ec);
    // Until assign succeeds the descriptor belongs to this function; afterwards the acceptor
    // closes it.
    if (ec) {
        ::close(fd);
        return ec;
    }
    // Both options must be set before bind, which is where they take effect.
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec && reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor.close();
    return ec;
}

}  // namespace velmoran::http
