// listen.h: what the app's loopback servers (the sign-in callback, the local API) share to open a
// listening socket and to word its failures.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace velmoran::http {

// "Address already in use (os error 98)", the form every module gives an operating system's failure in.
std::string os_message(const boost::system::error_code& ec);

// Listening sockets and connections must not leak into programs the app starts: a child holding a
// listener would keep the port and could accept what was meant for the app.
void keep_from_children(int fd);

// Opens, binds and listens, the socket closed on exec from its creation; an IPv6 endpoint listens on
// IPv6 alone. With `reuse_address` a server restarted on its port is not refused for the connections
// of its previous run that are still closing. On failure the acceptor is left closed.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& endpoint,
                                    bool reuse_address = false);

// After an answer has been written and the sending side shut down: reads and discards what the peer
// still sends until it closes, then closes. Closing with unread bytes makes the system reset the
// connection, and a reset can cost the peer the answer it has not read yet. Bounded in time (2 s) and
// bytes (64 KiB) so that a peer that never closes costs nothing.
boost::asio::awaitable<void> linger(boost::asio::ip::tcp::socket connection);

}  // namespace velmoran::http
